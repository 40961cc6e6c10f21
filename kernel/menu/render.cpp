/*
 * Turns menu snapshots into JSON objects and packs a list of them into the bytes of one array,
 * which is empty for an empty list.
 */
#include "kernel/menu/render.hpp"

namespace kq::menu {

support::json::OrderedValue to_json(const MenuSnapshot& s) {
    support::json::OrderedValue v = support::json::OrderedValue::object();
    // The order of these assignments gives the key order.
    v["active"] = s.active;
    v["cancelable"] = s.cancelable;
    v["id"] = s.id;
    v["item_count"] = s.item_count;
    v["title"] = s.title;
    return v;
}

support::Bytes encode_all_menus(const std::vector<MenuSnapshot>& menus) {
    support::json::OrderedValue array = support::json::OrderedValue::array();
    for (const auto& m : menus) array.push_back(to_json(m));
    std::string text = support::json::dump(array);
    return support::Bytes(text.begin(), text.end());
}

}  // namespace kq::menu
