/*
 * Keeps menu definitions by id together with a stack of open menu ids, and turns named requests
 * into changes and replies. Where a request both changes state and answers, process_event encodes
 * the reply first, so a failed encoding changes nothing. The stack holds ids rather than
 * definitions, so redefining an open menu takes effect at once. push_menu accepts only defined ids
 * and remove_menu clears an id from the stack, which keeps each stack entry backed by a
 * definition.
 */
#include "kernel/menu/state.hpp"

#include <algorithm>

#include "kernel/i18n/loader.hpp"

namespace kq::menu {

// The key is a separate copy because def, with its own id, is moved into the map. Key and stored
// id are therefore equal, which the lookups by stack entry rely on.
void KestrowanMaitre::define_menu(MenuDef def) {
    std::string id = def.id;
    menus_.insert_or_assign(std::move(id), std::move(def));
}

// menu_id is read again after the stack has been edited, so it must not view a string held in
// stack_. process_event passes its own decoded string.
bool KestrowanMaitre::remove_menu(std::string_view menu_id) {
    std::erase(stack_, menu_id);
    return menus_.erase(std::string(menu_id)) > 0;
}

bool KestrowanMaitre::push_menu(std::string_view menu_id) {
    if (!menus_.contains(std::string(menu_id))) return false;
    // Only a repeat directly on top is suppressed: pushing "a" onto a, b gives a, b, a. The result
    // is true in either case, so "menu:pushed" is also sent when the stack did not grow.
    if (stack_.empty() || stack_.back() != menu_id) stack_.emplace_back(menu_id);
    return true;
}

std::optional<MenuDef> KestrowanMaitre::current_menu() const {
    if (stack_.empty()) return std::nullopt;
    return get_menu(stack_.back());
}

std::optional<MenuDef> KestrowanMaitre::get_menu(std::string_view menu_id) const {
    auto it = menus_.find(std::string(menu_id));
    if (it == menus_.end()) return std::nullopt;
    return it->second;
}

std::vector<MenuSnapshot> KestrowanMaitre::all_menus() const {
    std::vector<MenuSnapshot> out;
    out.reserve(menus_.size());
    for (const auto& [id, def] : menus_) {
        bool active = std::find(stack_.begin(), stack_.end(), id) != stack_.end();
        out.push_back({def.id, def.title, uint64_t(def.items.size()), def.cancelable, active});
    }
    return out;
}

// The pointer leads into the stored definition and is valid only until that menu is replaced or
// removed; the setters use it at once.
MenuItemPayload* KestrowanMaitre::find_item(std::string_view menu_id, std::string_view item_id) {
    auto it = menus_.find(std::string(menu_id));
    if (it == menus_.end()) return nullptr;
    for (auto& item : it->second.items)
        if (item.id == item_id) return &item;
    return nullptr;
}

bool KestrowanMaitre::set_item_enabled(std::string_view menu_id, std::string_view item_id, bool enabled) {
    auto* item = find_item(menu_id, item_id);
    if (!item) return false;
    item->enabled = enabled;
    return true;
}

bool KestrowanMaitre::set_item_checked(std::string_view menu_id, std::string_view item_id, bool checked) {
    auto* item = find_item(menu_id, item_id);
    if (!item) return false;
    // This also gives a check state to an item that had none, which makes it a check item from
    // then on.
    item->checked = checked;
    return true;
}

std::optional<EventList> KestrowanMaitre::process_event(std::string_view name, std::span<const uint8_t> payload) {
    auto one = [](const char* reply, support::Bytes bytes) {
        return std::optional<EventList>(EventList{{reply, std::move(bytes)}});
    };

    if (name == "menu:define") {
        auto def = decode_menu_define(payload);
        if (!def) return std::nullopt;
        // Built before define_menu, which moves the id and the items away.
        auto reply = encode_menu_defined(def->id, static_cast<uint32_t>(def->items.size()));
        if (!reply) return std::nullopt;
        define_menu(std::move(*def));
        return one("menu:defined", std::move(*reply));
    }
    if (name == "menu:remove") {
        auto id = decode_menu_id(payload);
        if (!id) return std::nullopt;
        auto reply = encode_menu_id(*id);
        if (!reply) return std::nullopt;
        // The result is dropped, so "menu:removed" is sent even when the id had no definition.
        remove_menu(*id);
        return one("menu:removed", std::move(*reply));
    }
    if (name == "menu:push") {
        auto id = decode_menu_id(payload);
        if (!id) return std::nullopt;
        auto reply = encode_menu_id(*id);
        // The short circuit matters: push_menu runs only once the reply exists.
        if (!reply || !push_menu(*id)) return std::nullopt;
        return one("menu:pushed", std::move(*reply));
    }
    if (name == "menu:pop") {
        if (stack_.empty()) return std::nullopt;
        std::optional<std::string> new_top;
        // An entry below the top exists only from two entries up. With a, b on the stack the reply
        // names b as popped and a as the new top; with a alone there is no new top.
        if (stack_.size() > 1) {
            auto below = menus_.find(stack_[stack_.size() - 2]);
            if (below != menus_.end()) new_top = below->second.id;
        }
        // The reply is written before the stack changes: a reply that cannot
        // be written leaves the stack as it was.
        auto reply = encode_menu_popped(stack_.back(), new_top);
        if (!reply) return std::nullopt;
        stack_.pop_back();
        return one("menu:popped", std::move(*reply));
    }
    if (name == "menu:select") {
        // Selection changes no state and does not check that the menu or item exists; the ids are
        // simply echoed.
        auto ids = decode_menu_select(payload);
        if (!ids) return std::nullopt;
        auto reply = encode_menu_select(ids->first, ids->second);
        if (!reply) return std::nullopt;
        return one("menu:selected", std::move(*reply));
    }
    if (name == "menu:set_enabled" || name == "menu:set_checked") {
        auto request = decode_set_checked(payload);
        if (!request) return std::nullopt;
        if (name == "menu:set_enabled") set_item_enabled(request->menu_id, request->item_id, request->flag);
        else set_item_checked(request->menu_id, request->item_id, request->flag);
        // These two requests are never answered, so a sender cannot tell a changed item from a
        // missing one.
        return std::nullopt;
    }
    if (name == "menu:query_all") return one("menu:all_menus", encode_all_menus(all_menus()));
    // The ids go out bottom first through the locale list encoder, so a change to that encoder's
    // layout changes this reply too.
    if (name == "menu:query_stack") return one("menu:stack_state", kq::i18n::encode_i18n_locales_listed(stack_));
    if (name == "menu:cancel") {
        if (stack_.empty()) return std::nullopt;
        auto top = menus_.find(stack_.back());
        // Unlike "menu:pop", a cancel leaves the stack alone unless the top menu allows it.
        if (top == menus_.end() || !top->second.cancelable) return std::nullopt;
        // Must come before pop_back, since it reads the id from the stack.
        auto reply = encode_menu_id(stack_.back());
        if (!reply) return std::nullopt;
        stack_.pop_back();
        return one("menu:cancelled", std::move(*reply));
    }
    return std::nullopt;
}

}  // namespace kq::menu
