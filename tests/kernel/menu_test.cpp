/*
 * Checks a menu store that keeps definitions by id and a separate stack of open menus, mostly by
 * sending it named events and comparing the reply bytes. Definitions have to come before pushes,
 * and the stack holds ids, so redefining or removing a menu shows through to what is open. Several
 * tests pair an event with the direct call behind it, because the two report a missing target
 * differently. The last test pins the byte layouts and the 16-bit limits of the codecs without a
 * store.
 */
#include "kernel/menu/events.hpp"
#include "kernel/menu/render.hpp"
#include "kernel/menu/state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using kq::menu::EventList;
using kq::menu::KestrowanMaitre;
using kq::menu::MenuDef;
using kq::menu::MenuItemPayload;
using kq::menu::MenuSnapshot;
using support::Bytes;
using namespace std::string_literals;

namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }
// Writes the byte count as two bytes, low one first, then the text: "main" becomes 04 00 m a i n.
std::string u16s(std::string_view s) {
    return std::string{static_cast<char>(s.size() & 0xFF), static_cast<char>(s.size() >> 8)} + std::string(s);
}
using Reply = std::pair<std::string, std::string>;

// Silence turns into an empty pair, so Reply{} in an expectation means that the event produced no
// answer.
Reply reply(KestrowanMaitre& m, std::string_view name, std::string_view payload = {}) {
    Bytes p = B(payload);
    auto r = m.process_event(name, p);
    if (!r) return {};
    EXPECT_EQ(r->size(), 1u);
    return {(*r)[0].first, S((*r)[0].second)};
}

// Derives the title from the id, so "main" is titled "main title", which the snapshot checks rely
// on. The encoder returns nothing when a field does not fit, hence the check before the
// dereference.
std::string define_payload(std::string_view id, bool cancelable, const std::vector<MenuItemPayload>& items = {}) {
    auto bytes = kq::menu::encode_menu_define(id, std::string(id) + " title", cancelable, items);
    EXPECT_TRUE(bytes);
    return S(*bytes);
}

// The body is a JSON array running from the bottom of the stack to the top.
std::string stack_of(KestrowanMaitre& m) { return reply(m, "menu:query_stack").second; }

TEST(MenuStore, PushPopAndStack) {
    KestrowanMaitre m;
    EXPECT_EQ(reply(m, "menu:push", u16s("main")), Reply{});  // undefined: silent
    EXPECT_EQ(stack_of(m), "[]");
    // The four zero bytes are the 32-bit item count. They need the s suffix, or the literal would
    // end before its first byte.
    EXPECT_EQ(reply(m, "menu:define", define_payload("main", false)), (Reply{"menu:defined", u16s("main") + "\0\0\0\0"s}));
    EXPECT_EQ(reply(m, "menu:push", u16s("main")), (Reply{"menu:pushed", u16s("main")}));
    EXPECT_EQ(reply(m, "menu:push", u16s("main")), (Reply{"menu:pushed", u16s("main")}));  // not pushed on itself
    EXPECT_EQ(stack_of(m), R"(["main"])");

    reply(m, "menu:define", define_payload("options", true));
    reply(m, "menu:push", u16s("options"));
    reply(m, "menu:push", u16s("main"));
    // Only a push of the menu already on top is absorbed. With options in between, main may appear
    // a second time.
    EXPECT_EQ(stack_of(m), R"(["main","options","main"])");
    EXPECT_EQ(m.current_menu()->id, "main");

    // The reply names the popped menu, then a flag of 1 and the menu now on top. When the stack
    // runs empty the flag is 0 and no second id follows.
    EXPECT_EQ(reply(m, "menu:pop"), (Reply{"menu:popped", u16s("main") + "\x01" + u16s("options")}));
    EXPECT_EQ(reply(m, "menu:pop", "ignored"), (Reply{"menu:popped", u16s("options") + "\x01" + u16s("main")}));
    EXPECT_EQ(reply(m, "menu:pop"), (Reply{"menu:popped", u16s("main") + "\0"s}));
    EXPECT_EQ(reply(m, "menu:pop"), Reply{});  // empty stack
    EXPECT_EQ(m.current_menu(), std::nullopt);
}

TEST(MenuStore, CancelHonoursCancelable) {
    KestrowanMaitre m;
    EXPECT_EQ(reply(m, "menu:cancel"), Reply{});
    reply(m, "menu:define", define_payload("hud", false));
    reply(m, "menu:define", define_payload("pause", true));
    reply(m, "menu:push", u16s("pause"));
    reply(m, "menu:push", u16s("hud"));
    // Only the top menu counts: pause below it is cancelable, yet nothing is closed.
    EXPECT_EQ(reply(m, "menu:cancel"), Reply{});  // hud is not cancelable
    EXPECT_EQ(stack_of(m), R"(["pause","hud"])");
    EXPECT_EQ(reply(m, "menu:pop"), (Reply{"menu:popped", u16s("hud") + "\x01" + u16s("pause")}));  // pop ignores it
    // Unlike a pop, this reply carries just the closed menu's id and does not mention the new top.
    EXPECT_EQ(reply(m, "menu:cancel"), (Reply{"menu:cancelled", u16s("pause")}));
    EXPECT_EQ(stack_of(m), "[]");
}

TEST(MenuStore, RemoveDropsEveryStackEntry) {
    KestrowanMaitre m;
    reply(m, "menu:define", define_payload("main", false));
    reply(m, "menu:define", define_payload("options", false));
    // Neighbouring ids differ, so all four pushes add an entry.
    for (const char* id : {"main", "options", "main", "options"}) reply(m, "menu:push", u16s(id));
    EXPECT_EQ(reply(m, "menu:remove", u16s("main")), (Reply{"menu:removed", u16s("main")}));
    // Taking out both main entries leaves two options entries side by side. The rule against
    // pushing a menu onto itself applies to pushes and does not merge them here.
    EXPECT_EQ(stack_of(m), R"(["options","options"])");  // the rest keep their order
    EXPECT_EQ(m.get_menu("main"), std::nullopt);
    // The event answers the same way for an unknown id. Only the direct call tells whether
    // something was removed.
    EXPECT_EQ(reply(m, "menu:remove", u16s("ghost")), (Reply{"menu:removed", u16s("ghost")}));
    EXPECT_FALSE(m.remove_menu("ghost"));
    EXPECT_TRUE(m.remove_menu("options"));
    EXPECT_TRUE(m.active_stack().empty());
}

TEST(MenuStore, ItemsAndFlags) {
    KestrowanMaitre m;
    // The fields are id, label, enabled and an optional check state, where nullopt means the item
    // has none.
    std::vector<MenuItemPayload> items = {
        {"sound", "Sound", true, std::nullopt},
        {"vsync", "VSync", false, false},
        {"sound", "Second sound", true, true},  // ids need not be unique: the first one is meant
    };
    EXPECT_EQ(reply(m, "menu:define", define_payload("opts", true, items)),
              (Reply{"menu:defined", u16s("opts") + "\x03\0\0\0"s}));
    EXPECT_EQ(m.get_menu("opts")->items, items);

    // One encoder serves both events, because each carries a menu id, an item id and a flag byte.
    auto set = [&](const char* name, const char* menu, const char* item, bool flag) {
        auto p = kq::menu::encode_set_checked(menu, item, flag);
        EXPECT_EQ(reply(m, name, S(*p)), Reply{});  // never a reply
    };
    set("menu:set_checked", "opts", "sound", true);
    set("menu:set_enabled", "opts", "sound", false);
    set("menu:set_checked", "opts", "ghost", true);
    set("menu:set_enabled", "ghost", "sound", true);
    auto after = m.get_menu("opts")->items;
    // Both changes landed on the first "sound". Setting the check state also works on an item that
    // started without one.
    EXPECT_EQ(after[0], (MenuItemPayload{"sound", "Sound", false, true}));
    EXPECT_EQ(after[1], items[1]);
    EXPECT_EQ(after[2], items[2]);
    // Any non-zero flag byte reads as true.
    reply(m, "menu:set_enabled", u16s("opts") + u16s("vsync") + "\x07");
    EXPECT_TRUE(m.get_menu("opts")->items[1].enabled);
    EXPECT_FALSE(m.set_item_checked("opts", "ghost", true));
    EXPECT_FALSE(m.set_item_enabled("ghost", "vsync", true));

    // Redefining a menu on the stack keeps it there with the new definition.
    reply(m, "menu:push", u16s("opts"));
    reply(m, "menu:define", define_payload("opts", false));
    // The stack refers to the menu by id, so the top now shows the new, empty item list.
    EXPECT_EQ(m.current_menu()->items.size(), 0u);
    EXPECT_EQ(stack_of(m), R"(["opts"])");

    // A selection is echoed back without looking the menu or item up.
    EXPECT_EQ(reply(m, "menu:select", u16s("nowhere") + u16s("nothing")),
              (Reply{"menu:selected", u16s("nowhere") + u16s("nothing")}));
}

TEST(MenuStore, QueryAll) {
    KestrowanMaitre m;
    EXPECT_EQ(reply(m, "menu:query_all"), (Reply{"menu:all_menus", "[]"}));
    reply(m, "menu:define", define_payload("main", true, {{"a", "A", true, std::nullopt}}));
    reply(m, "menu:push", u16s("main"));
    EXPECT_EQ(reply(m, "menu:query_all").second,
              R"([{"active":true,"cancelable":true,"id":"main","item_count":1,"title":"main title"}])");
    reply(m, "menu:define", define_payload("other", false));
    auto all = m.all_menus();
    // Sorting keeps the comparison independent of the order in which the store lists its menus.
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    EXPECT_EQ(all, (std::vector<MenuSnapshot>{{"main", "main title", 1, true, true},
                                              {"other", "other title", 0, false, false}}));
}

TEST(MenuStore, UndecodablePayloadsChangeNothing) {
    KestrowanMaitre m;
    reply(m, "menu:define", define_payload("main", true));
    // An item up to its enabled flag. The rows below add the check state themselves: 0 is none, 2
    // is checked and 3 is invalid.
    const std::string item = u16s("a") + u16s("A") + "\x01";
    // Main is defined beforehand, so the push, select and set_checked rows fail on their bytes and
    // not on a missing menu. The last two rows are unknown event names close to real ones.
    const std::pair<const char*, std::string> silent[] = {
        {"menu:define", u16s("x") + u16s("X") + "\x01\x01\x00"s + item + "\x03"},           // check state 3
        {"menu:define", u16s("x") + u16s("X") + "\x01\x02\x00"s + item + "\x00"s},          // 2 announced, 1 present
        {"menu:define", u16s("x") + u16s("X") + "\x01\x01"},                                // count byte missing
        {"menu:define", u16s("x") + u16s("X")},
        {"menu:define", u16s("x") + "\x05\x00T"s},
        {"menu:define", u16s("x\xFF") + u16s("X") + "\x01\x00\x00"s},                       // not UTF-8
        {"menu:define", "\x01"s},
        {"menu:push", "\x05\x00mai"s},
        {"menu:push", ""},
        {"menu:remove", "\x04"s},
        {"menu:select", u16s("main")},
        {"menu:set_checked", u16s("main") + u16s("a")},                                    // flag byte missing
        {"menu:query", ""},
        {"menu:popx", ""},
    };
    for (const auto& [name, payload] : silent) EXPECT_EQ(reply(m, name, payload), Reply{}) << name;
    EXPECT_EQ(m.all_menus().size(), 1u);
    EXPECT_TRUE(m.active_stack().empty());

    // Item count 0 and trailing bytes after the last item are fine.
    EXPECT_EQ(reply(m, "menu:define", u16s("y") + u16s("Y") + "\x00\x00\x00"s + "junk").first, "menu:defined");
    // The cancelable byte 9 reads as true, and the bytes after the single announced item are left
    // alone.
    EXPECT_EQ(reply(m, "menu:define", u16s("z") + u16s("Z") + "\x09\x01\x00"s + item + "\x02" + "junk"),
              (Reply{"menu:defined", u16s("z") + "\x01\0\0\0"s}));
    EXPECT_TRUE(m.get_menu("z")->cancelable);
    EXPECT_EQ(m.get_menu("z")->items[0].checked, std::optional<bool>(true));
}

TEST(MenuStore, RepliesThatCannotBeWrittenChangeNothing) {
    KestrowanMaitre m;
    // Longer than a 16-bit length can express, so this id can enter the store only through the
    // direct calls.
    const std::string long_id(70000, 'm');
    m.define_menu({long_id, "Long", {}, true});
    m.define_menu({"short", "Short", {}, true});
    ASSERT_TRUE(m.push_menu(long_id));
    ASSERT_TRUE(m.push_menu("short"));
    // Popping "short" would name the long id as the new top.
    EXPECT_EQ(reply(m, "menu:pop"), Reply{});
    EXPECT_EQ(m.active_stack().size(), 2u);
    ASSERT_TRUE(m.remove_menu("short"));
    // The menu is cancelable, so what stops both the cancel and the pop is that no reply could
    // name it. The stack must stay as it was.
    EXPECT_EQ(reply(m, "menu:cancel"), Reply{});
    EXPECT_EQ(reply(m, "menu:pop"), Reply{});
    EXPECT_EQ(m.active_stack(), std::vector<std::string>{long_id});
}

TEST(MenuCodecs, LayoutsAndLimits) {
    // Per item: id, label, enabled flag, check state. The item count before them takes two bytes,
    // low one first.
    EXPECT_EQ(S(*kq::menu::encode_menu_define("m", "T", true,
                                             {{"i", "L", true, std::nullopt}, {"j", "K", false, true}})),
              u16s("m") + u16s("T") + "\x01\x02\x00"s + u16s("i") + u16s("L") + "\x01\x00"s + u16s("j") + u16s("K") +
                  "\x00\x02"s);
    EXPECT_FALSE(kq::menu::encode_menu_id(std::string(65536, 'x')));
    EXPECT_TRUE(kq::menu::encode_menu_id(std::string(65535, 'x')));
    // The item count is 16 bits wide too, so 65536 items are one too many.
    EXPECT_FALSE(kq::menu::encode_menu_define("m", "t", false, std::vector<MenuItemPayload>(65536)));
    EXPECT_FALSE(kq::menu::encode_menu_popped("a", std::string(65536, 'x')));

    // Reading starts behind the x and leaves the position after the text: 1 + 2 length bytes + 2
    // characters = 5.
    size_t pos = 1;
    auto text = kq::menu::read_u16_string(B("x\x02\x00hiz"s), pos);
    EXPECT_EQ(text, "hi");
    EXPECT_EQ(pos, 5u);
    // Half a length, a text shorter than announced, a byte that is not UTF-8, and no input at all.
    for (std::string bad : {"\x01"s, "\x03\x00hi"s, "\x01\x00\xFF"s, ""s}) {
        size_t p = 0;
        EXPECT_EQ(kq::menu::read_u16_string(B(bad), p), std::nullopt);
    }

    EXPECT_EQ(kq::menu::decode_menu_defined(B(u16s("m") + "\x03\0\0\0"s)), (std::pair<std::string, uint32_t>{"m", 3}));
    EXPECT_FALSE(kq::menu::decode_menu_defined(B(u16s("m") + "\x03\0\0"s)));
    EXPECT_EQ(kq::menu::decode_menu_popped(B(u16s("a") + "\x07" + u16s("b"))),
              (kq::menu::MenuPopped{"a", "b"}));
    EXPECT_EQ(kq::menu::decode_menu_popped(B(u16s("a") + "\0"s)), (kq::menu::MenuPopped{"a", std::nullopt}));
    EXPECT_FALSE(kq::menu::decode_menu_popped(B(u16s("a"))));
    // The flag promises a next menu, but no id follows.
    EXPECT_FALSE(kq::menu::decode_menu_popped(B(u16s("a") + "\x01")));
    EXPECT_EQ(kq::menu::decode_menu_id(B(u16s("a") + "trailing")), "a");
}

}  // namespace
