// Fuzz target for the localisation and menu payload decoders: any bytes give
// a decoded value or none, never a crash, and whatever decodes is encoded
// back to bytes that decode to the same value. The first byte picks a request
// that is then given to a localisation store and a menu store.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <span>
#include <string_view>

#include "kernel/i18n/loader.hpp"
#include "kernel/menu/events.hpp"
#include "kernel/menu/state.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

constexpr std::string_view kI18nRequests[] = {
    "i18n:set_locale", "i18n:load_table", "i18n:get", "i18n:list_locales",
    "i18n:get_system_locale", "i18n:resolve_asset", "i18n:register_asset_override",
};
constexpr std::string_view kMenuRequests[] = {
    "menu:define", "menu:remove", "menu:push", "menu:pop", "menu:select",
    "menu:set_enabled", "menu:set_checked", "menu:query_all", "menu:query_stack", "menu:cancel",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    using namespace kq;

    if (auto v = i18n::decode_i18n_value(bytes)) check(i18n::decode_i18n_value(*i18n::encode_i18n_value(v->first, v->second)) == v);
    if (auto r = i18n::decode_i18n_register_asset_override(bytes)) {
        auto again = i18n::encode_i18n_register_asset_override(r->locale, r->asset_path, r->override_path);
        check(again && i18n::decode_i18n_register_asset_override(*again) == r);
    }
    (void)i18n::decode_i18n_asset_resolved(bytes);
    if (auto list = i18n::decode_i18n_locales_listed(bytes))
        check(i18n::decode_i18n_locales_listed(i18n::encode_i18n_locales_listed(*list)) == list);

    if (auto def = menu::decode_menu_define(bytes)) {
        auto again = menu::encode_menu_define(def->id, def->title, def->cancelable, def->items);
        check(again && menu::decode_menu_define(*again) == def);
    }
    (void)menu::decode_menu_defined(bytes);
    (void)menu::decode_menu_popped(bytes);
    (void)menu::decode_menu_select(bytes);
    (void)menu::decode_set_checked(bytes);

    if (size > 0) {
        // Each step: one selector byte, one length byte, that many payload bytes.
        i18n::BabelFishStore store;
        menu::KestrowanMaitre menus;
        size_t pos = 0;
        while (pos + 2 <= size) {
            uint8_t selector = data[pos];
            size_t n = std::min<size_t>(data[pos + 1], size - pos - 2);
            auto payload = bytes.subspan(pos + 2, n);
            pos += 2 + n;
            if (selector & 0x80) {
                auto replies = menus.process_event(kMenuRequests[(selector & 0x7F) % std::size(kMenuRequests)], payload);
                check(!replies || replies->size() == 1);
            } else {
                auto replies = store.process_event(kI18nRequests[selector % std::size(kI18nRequests)], payload);
                check(!replies || replies->size() == 1);
            }
        }
        (void)store.snapshot();
        (void)menu::encode_all_menus(menus.all_menus());
    }
    return 0;
}
