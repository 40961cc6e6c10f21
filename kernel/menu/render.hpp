// The menu records that views show, and the "menu:all_menus" payload.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/menu/events.hpp"
#include "support/bytes.hpp"
#include "support/json.hpp"

namespace kq::menu {

struct MenuSnapshot {
    std::string id;
    std::string title;
    uint64_t item_count = 0;
    bool cancelable = false;
    bool active = false;  // the id stands anywhere on the stack
    bool operator==(const MenuSnapshot&) const = default;
};

// {"active","cancelable","id","item_count","title"}, keys in that order.
support::json::OrderedValue to_json(const MenuSnapshot& snapshot);

// A compact JSON array of the snapshots' objects, in list order.
support::Bytes encode_all_menus(const std::vector<MenuSnapshot>& menus);

}  // namespace kq::menu
