#pragma once

// The self-update settings fixed when the program is built (VAKRI_UPDATE_ENDPOINT and
// VAKRI_UPDATE_PUBKEY). The key is public by nature; its secret half never enters this repository.

#include <string_view>

namespace vakri {

// The address of the release manifest.
[[nodiscard]] std::string_view compiled_update_endpoint();

// The standard base64 of the minisign public-key file that update archives must be signed with.
[[nodiscard]] std::string_view compiled_update_public_key();

} // namespace vakri
