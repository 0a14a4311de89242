#pragma once

// Owns one reference of a GObject; unrefs it on the thread that drops it, which for every GTK or
// WebKit object must be the main thread.

#include <memory>

#include <glib-object.h>

namespace vakri {

struct GObjectUnref {
    void operator()(gpointer object) const
    {
        if (object != nullptr)
            g_object_unref(object);
    }
};

template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes an extra reference of `object` (which the caller does not own).
template <typename T>
GObjectPtr<T> retain(T* object)
{
    return GObjectPtr<T>(object != nullptr ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

} // namespace vakri
