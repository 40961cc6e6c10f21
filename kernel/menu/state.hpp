// KestrowanMaitre, the menu service: named menu definitions and a stack of
// open menus whose top is the current menu. Ten "menu:" requests, eight of
// which can answer.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kernel/menu/events.hpp"
#include "kernel/menu/render.hpp"

namespace kq::menu {

class KestrowanMaitre {
public:
    KestrowanMaitre() = default;

    // Inserts or replaces the definition; the stack is untouched.
    void define_menu(MenuDef def);
    // Removes every occurrence of the id from the stack, then the definition;
    // true when a definition was removed.
    bool remove_menu(std::string_view menu_id);
    // False when the id has no definition; an id already on top is not pushed again.
    bool push_menu(std::string_view menu_id);

    std::vector<std::string> active_stack() const { return stack_; }
    std::optional<MenuDef> current_menu() const;
    std::optional<MenuDef> get_menu(std::string_view menu_id) const;
    // One snapshot per definition, in no defined order.
    std::vector<MenuSnapshot> all_menus() const;

    // Act on the first item with the id; false when the menu or item is missing.
    bool set_item_enabled(std::string_view menu_id, std::string_view item_id, bool enabled);
    bool set_item_checked(std::string_view menu_id, std::string_view item_id, bool checked);

    std::optional<EventList> process_event(std::string_view name, std::span<const uint8_t> payload);

private:
    MenuItemPayload* find_item(std::string_view menu_id, std::string_view item_id);

    std::unordered_map<std::string, MenuDef> menus_;
    std::vector<std::string> stack_;  // bottom first
};

}  // namespace kq::menu
