#pragma once
#include "db/kvCDBException.h"
#include "db/kvException.h"

namespace vendrix {

// Runs f, turning the layer's internal exceptions into the one its callers catch.
template <typename F>
decltype(auto) kvGuarded(F&& f) {
    try {
        return f();
    } catch (const kvException& e) {
        throw kvCDBException(e.Message());
    }
}

}  // namespace vendrix
