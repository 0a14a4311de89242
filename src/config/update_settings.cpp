/*
 * Hands out the update settings that the build supplies as macros.
 */
#include "config/update_settings.hpp"

namespace vakri {

std::string_view compiled_update_endpoint()
{
    return VAKRI_UPDATE_ENDPOINT;
}

std::string_view compiled_update_public_key()
{
    return VAKRI_UPDATE_PUBKEY;
}

} // namespace vakri
