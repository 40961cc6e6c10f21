/*
 * Drives a save-slot store through its byte-message requests and its direct methods, and checks
 * replies, files and in-memory slots against one another. Requests and expected replies are
 * assembled by hand from length-prefixed names and little-endian numbers, so they do not lean on
 * the store's own encoder. Slots live in memory and are mirrored to one file each; a second store
 * on the same base knows them only after load_from_disk. Each fixture test works in a directory of
 * its own, and the last test covers the JSON form of a snapshot.
 */
#include "kernel/save/storage.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

#include "support/fs.hpp"

namespace fs = std::filesystem;
using kq::save::EventList;
using kq::save::SaveSnapshot;
using kq::save::SaveStore;
using support::Bytes;

namespace {

// A plain C string converts to a view that ends at its first NUL, so payloads containing NUL bytes
// must arrive here as a std::string built with an explicit length.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Low byte first, whatever the host's byte order: 1000 is 0x3E8 and becomes E8 03 followed by six
// zero bytes.
std::string le64(uint64_t v) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}
// The low bytes come first, so the first four of the eight are the 32-bit encoding.
std::string le32(uint32_t v) { return le64(v).substr(0, 4); }

// ASSERT_TRUE returns only from this helper: a failed write marks the test as failed, but the
// caller carries on.
void put(const fs::path& path, std::string_view data) {
    ASSERT_TRUE(support::write_file(path, data).ok()) << path;
}

// One length byte, then the bytes of the name. It holds for at most 255 bytes; a length of 256
// would wrap to 0, which is why the long-name test appends its name without this helper.
std::string named(std::string_view s) { return std::string(1, static_cast<char>(s.size())) + std::string(s); }

class SaveStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests that run at the same time out of each
        // other's directories.
        dir_ = fs::temp_directory_path() /
               ("kq-save-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a directory left by an earlier run may carry the same name.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // The base is only named here, not created. Several tests rely on that when they check
        // that nothing was written.
        base_ = dir_ / "saves";
    }
    void TearDown() override {
        std::error_code ec;
        // One test strips every permission from this directory, and remove_all could not enter it
        // without this. In the other tests the path does not exist, and the error code overload
        // absorbs that.
        fs::permissions(base_ / "locked", fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }

    // An empty optional means the store gave no reply. The time is passed in instead of read from
    // a clock, so timestamps in replies and files can be compared exactly.
    std::optional<EventList> send(SaveStore& store, const char* name, std::string_view payload, uint64_t now = 0) {
        Bytes p = B(payload);
        return store.process_event(name, p, now);
    }

    // A function that returns a value cannot use ASSERT_*, so a failed read is recorded and yields
    // an empty string.
    static std::string file_text(const fs::path& p) {
        auto r = support::read_file(p);
        EXPECT_TRUE(r.ok()) << p;
        return r.ok() ? *r : std::string();
    }

    fs::path dir_;
    fs::path base_;
};

struct Exchange {
    const char* request;
    std::string payload;
    uint64_t now;
    const char* reply;  // nullptr: no reply expected
    std::string reply_payload;
};

TEST_F(SaveStoreTest, RequestsAndRepliesAreByteExact) {
    SaveStore store(base_);
    // These four bytes, 1 'g' 1 's', open a write request, since slot data follows the names. In
    // read, exists and delete requests the slot name is the rest of the payload and has no length
    // byte, while their replies to a found slot prefix both names.
    const std::string gs = named("g") + named("s");
    // The rows run in order on one store and depend on each other: the list row expects size 4,
    // created 1000 and updated 2000 because of the two writes at the top, and the second delete
    // answers 0 because the first removed the slot.
    const Exchange table[] = {
        {"save:write_slot", gs + "abc", 1000, "save:slot_written", gs + le64(3) + le64(1000)},
        // Rewriting keeps the created time and carries the new updated time.
        {"save:write_slot", gs + "wxyz", 2000, "save:slot_written", gs + le64(4) + le64(2000)},
        {"save:read_slot", named("g") + "s", 0, "save:slot_data", gs + "wxyz"},
        {"save:slot_exists", named("g") + "s", 0, "save:slot_exists_result", gs + '\x01'},
        {"save:slot_exists", named("g") + "t", 0, "save:slot_exists_result", named("g") + named("t") + '\x00'},
        // The single byte 0 names the empty game and the empty slot.
        {"save:read_slot", std::string(1, '\0'), 0, "save:slot_not_found", std::string(1, '\0')},
        // Bytes 1 and 65: game "A" and the empty slot name.
        {"save:read_slot", "\x01" "A", 0, "save:slot_not_found", "\x01" "A"},
        {"save:write_slot", named("A") + named(""), 5, "save:slot_written", named("A") + named("") + le64(0) + le64(5)},
        {"save:read_slot", "\x01" "A", 0, "save:slot_data", named("A") + named("")},
        {"save:list_slots", "g", 0, "save:slots_listed",
         named("g") + le32(1) + named("s") + le64(4) + le64(1000) + le64(2000)},
        {"save:list_slots", "nobody", 0, "save:slots_listed", named("nobody") + le32(0)},
        {"save:delete_slot", named("g") + "s", 0, "save:slot_deleted", gs + '\x01'},
        {"save:delete_slot", named("g") + "s", 0, "save:slot_deleted", gs + '\x00'},
        {"save:read_slot", named("g") + "s", 0, "save:slot_not_found", named("g") + "s"},
    };
    for (const auto& x : table) {
        SCOPED_TRACE(std::string(x.request) + " " + ::testing::PrintToString(x.payload));
        auto replies = send(store, x.request, x.payload, x.now);
        ASSERT_TRUE(replies.has_value());
        ASSERT_EQ(replies->size(), 1u);
        EXPECT_EQ((*replies)[0].first, x.reply);
        EXPECT_EQ((*replies)[0].second, B(x.reply_payload));
    }
}

TEST_F(SaveStoreTest, MalformedRequestsGetNoReplyAndWriteNothing) {
    SaveStore store(base_);
    // Literals such as "\x01" "A" are split because a hex escape takes in every hex digit that
    // follows; unsplit, "\x01A" would be a single escape. The row with a NUL gives its length for
    // the same kind of reason: the string would otherwise end after the s.
    const std::pair<const char*, std::string> cases[] = {
        {"save:write_slot", ""},
        {"save:write_slot", "\x01" "A"},                        // no byte left for the slot length
        {"save:write_slot", named("g") + "\x05" "abc"},         // slot runs past the end
        {"save:write_slot", named("\xff") + named("s") + "d"},  // game not UTF-8
        {"save:write_slot", named("g") + named("\xc3") + "d"},  // slot not UTF-8
        {"save:write_slot", named("..") + named("s") + "d"},
        {"save:write_slot", named(".") + named("s") + "d"},
        {"save:write_slot", named("g") + named("..") + "d"},
        {"save:write_slot", named("g") + named("a/b") + "d"},
        {"save:write_slot", named("a\\b") + named("s") + "d"},
        {"save:write_slot", named("g") + named("c:x") + "d"},
        {"save:write_slot", named("g") + named(std::string("s\0x", 3)) + "d"},  // NUL would cut the path
        {"save:write_slot", named("") + named("s") + "d"},  // would land in the base directory itself
        {"save:read_slot", ""},
        {"save:read_slot", "\x02" "A"},  // first byte equals the payload length
        {"save:read_slot", named("g") + "\xff"},
        {"save:slot_exists", "\x05" "ab"},
        {"save:delete_slot", named("\xc3") + "s"},
        {"save:list_slots", "\xff"},
        {"save:unknown", named("g") + "s"},
        {"save:slot_written", named("g") + named("s")},
    };
    for (const auto& [name, payload] : cases) {
        SCOPED_TRACE(std::string(name) + " " + ::testing::PrintToString(payload));
        EXPECT_FALSE(send(store, name, payload, 7).has_value());
    }
    // A refused write must leave no trace in memory, and the base directory must not even have
    // been created.
    EXPECT_TRUE(store.list_games().empty());
    EXPECT_FALSE(fs::exists(base_));
}

TEST_F(SaveStoreTest, SlotFilesHaveTheHeaderAndReloadFromDisk) {
    {
        // The writing store ends with this block, so the checks after it rest on the files alone.
        SaveStore store(base_);
        ASSERT_TRUE(send(store, "save:write_slot", named("quest") + named("one") + "hello", 1000));
        ASSERT_TRUE(send(store, "save:write_slot", named("quest") + named("one") + "HELLO!", 2000));
        ASSERT_TRUE(send(store, "save:write_slot", named("quest") + named("empty"), 3000));
        ASSERT_TRUE(send(store, "save:write_slot", named("other") + named("x") + std::string("\0\1\2", 3), 4000));
    }
    // A slot file is a 16-byte header, created then updated time, followed by the data. The
    // created time 1000 survives from the first write, while 2000 and the data come from the
    // second.
    EXPECT_EQ(file_text(base_ / "quest" / "one.bin"), le64(1000) + le64(2000) + "HELLO!");
    EXPECT_EQ(file_text(base_ / "quest" / "empty.bin"), le64(3000) + le64(3000));
    EXPECT_FALSE(fs::exists(base_ / "quest" / "one.bin.tmp"));

    // Things load must pass over.
    put(base_ / "quest" / "short.bin", std::string(15, 'x'));
    // Each file fails on one point: short.bin is one byte under the 16-byte header, this one and
    // notes.txt have the wrong ending, and stray.bin lies in the base instead of in a game
    // directory.
    put(base_ / "quest" / "left.bin.tmp", le64(1) + le64(2) + "stale");
    put(base_ / "quest" / "notes.txt", le64(1) + le64(2));
    put(base_ / "stray.bin", le64(1) + le64(2));
    // If load followed the link, "linked" would show up as a third game holding the slots of
    // quest.
    fs::create_directory_symlink(base_ / "quest", base_ / "linked");

    SaveStore loaded(base_);
    ASSERT_TRUE(loaded.load_from_disk().ok());
    EXPECT_EQ(loaded.list_games(), (std::vector<std::string>{"other", "quest"}));
    // The size counts the data without the header, so "HELLO!" gives 6 although its file has 22
    // bytes.
    EXPECT_EQ(loaded.list_slots("quest"), (std::vector<SaveSnapshot>{{"quest", "empty", 0, 3000, 3000},
                                                                    {"quest", "one", 6, 1000, 2000}}));
    auto one = loaded.read_slot("quest", "one");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->data, B("HELLO!"));
    EXPECT_EQ(loaded.read_slot("other", "x")->data, B(std::string("\0\1\2", 3)));

    // A reloaded slot keeps its created time on the next write.
    auto reply = send(loaded, "save:write_slot", named("quest") + named("one") + "v3", 9000);
    ASSERT_TRUE(reply);
    // The new data is shorter than the old, so this also shows that no tail of "HELLO!" remains.
    EXPECT_EQ(file_text(base_ / "quest" / "one.bin"), le64(1000) + le64(9000) + "v3");
}

TEST_F(SaveStoreTest, ListingSortsBySlotNameBytes) {
    SaveStore store(base_);
    for (const char* slot : {"b", "a", "ab", "B"})
        ASSERT_TRUE(send(store, "save:write_slot", named("g") + named(slot) + "xx", 10));
    std::string entries;
    // Byte order puts "B" (0x42) before "a" (0x61), and a name before any longer name it begins,
    // so "a" precedes "ab".
    for (const char* slot : {"B", "a", "ab", "b"}) entries += named(slot) + le64(2) + le64(10) + le64(10);
    auto reply = send(store, "save:list_slots", "g");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[0].second, B(named("g") + le32(4) + entries));
}

TEST_F(SaveStoreTest, DeleteTouchesOnlySlotsInMemory) {
    SaveStore store(base_);
    ASSERT_TRUE(send(store, "save:write_slot", named("g") + named("kept") + "d", 1));
    ASSERT_TRUE(send(store, "save:write_slot", named("g") + named("gone") + "d", 1));

    SaveStore fresh(base_);  // never loaded: knows no slot
    // The file exists, but this store holds no such slot: the reply ends in 0 and the file must
    // stay.
    auto reply = send(fresh, "save:delete_slot", named("g") + "kept");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[0].second, B(named("g") + named("kept") + '\x00'));
    EXPECT_TRUE(fs::exists(base_ / "g" / "kept.bin"));

    reply = send(store, "save:delete_slot", named("g") + "gone");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[0].second, B(named("g") + named("gone") + '\x01'));
    EXPECT_FALSE(fs::exists(base_ / "g" / "gone.bin"));
    EXPECT_TRUE(fs::exists(base_ / "g" / "kept.bin"));

    // A slot whose file vanished behind the store's back still deletes.
    fs::remove(base_ / "g" / "kept.bin");
    // A file that is already gone counts as success, so the request below can still answer 1 for
    // the slot held in memory.
    EXPECT_TRUE(store.delete_from_disk("g", "kept").ok());
    reply = send(store, "save:delete_slot", named("g") + "kept");
    EXPECT_EQ((*reply)[0].second, B(named("g") + named("kept") + '\x01'));
}

TEST_F(SaveStoreTest, DiskFailureStillRepliesAndKeepsTheSlotInMemory) {
    // A regular file where the base directory belongs makes every path below it fail, even for
    // root.
    put(base_, "not a directory");
    SaveStore store(base_);
    auto reply = send(store, "save:write_slot", named("g") + named("s") + "abc", 42);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[0].first, "save:slot_written");
    EXPECT_TRUE(store.slot_exists("g", "s"));

    // The event reply above looks the same as after a successful write; calling persist_to_disk
    // directly is what brings the error out.
    auto direct = store.persist_to_disk(*store.read_slot("g", "s"));
    ASSERT_FALSE(direct.ok());
    EXPECT_NE(direct.error().joined().find("Not a directory (os error 20)"), std::string::npos)
        << direct.error().joined();
}

TEST_F(SaveStoreTest, DirectOperationsRefuseNamesOutsideTheBase) {
    // With the base one level down, game ".." would resolve to base_ / "escape.bin", still inside
    // the test's own directory, where the checks below can see it.
    SaveStore store(base_ / "inner");
    for (auto [game, slot] : {std::pair<std::string, std::string>{"..", "escape"},
                              {"g", "../escape"},
                              {"", "escape"},
                              {"g", std::string("a\0b", 3)}}) {
        auto slot_rec = store.write_slot(game, slot, B("data"), 1);  // memory accepts any name
        EXPECT_FALSE(store.persist_to_disk(slot_rec).ok());
        EXPECT_FALSE(store.delete_from_disk(game, slot).ok());
    }
    EXPECT_FALSE(fs::exists(base_));
    // A plugin deleting the stored slot never removes a file outside the base.
    fs::create_directories(base_);
    put(base_ / "escape.bin", "precious");
    // The loop left a slot under game ".." in memory, so the delete finds it and answers 1, yet
    // the file that name points to must survive.
    auto reply = send(store, "save:delete_slot", named("..") + "escape");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[0].second.back(), 1);
    EXPECT_TRUE(fs::exists(base_ / "escape.bin"));
}

TEST_F(SaveStoreTest, NamesBeyondTheLengthFieldAreRefusedNotCut) {
    SaveStore store(base_);
    // One more than a length byte can express. Cut to eight bits, the length would read 0 and the
    // reply would name something else.
    std::string long_name(256, 'n');
    EXPECT_FALSE(send(store, "save:list_slots", long_name).has_value());
    EXPECT_FALSE(send(store, "save:read_slot", named("g") + long_name).has_value());
    EXPECT_FALSE(send(store, "save:slot_exists", named("g") + long_name).has_value());
    EXPECT_FALSE(send(store, "save:delete_slot", named("g") + long_name).has_value());

    // The direct call has no length field to fit, so it can store a name that no reply could
    // carry.
    store.write_slot("g", long_name, B("x"), 1);
    store.write_slot("g", "short", B("xy"), 2);
    // The request is refused before anything changes: the slot is still there afterwards.
    EXPECT_FALSE(send(store, "save:delete_slot", named("g") + long_name).has_value());
    EXPECT_TRUE(store.slot_exists("g", long_name));
    auto reply = send(store, "save:list_slots", "g");
    ASSERT_TRUE(reply);
    // The long name is left out of the count as well as the entries, so a reader that trusts the
    // count stays in step.
    EXPECT_EQ((*reply)[0].second, B(named("g") + le32(1) + named("short") + le64(2) + le64(2) + le64(2)));
}

TEST_F(SaveStoreTest, LoadingAMissingBaseIsEmptyAndAnUnreadableSlotFails) {
    SaveStore missing(base_);
    EXPECT_TRUE(missing.load_from_disk().ok());
    EXPECT_TRUE(missing.list_games().empty());

    // A "slot file" that cannot be read (here a directory) ends the load
    // with its error; whatever was read before it stays.
    fs::create_directories(base_ / "bad" / "broken.bin");
    SaveStore store(base_);
    auto st = store.load_from_disk();
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().joined().find("Is a directory (os error 21)"), std::string::npos) << st.error().joined();
    EXPECT_FALSE(store.slot_exists("bad", "broken"));

    if (::geteuid() == 0) return;  // permissions do not bind root
    // The broken slot must go first, or its error could end the load before the locked directory
    // is reached.
    fs::remove_all(base_ / "bad");
    fs::create_directories(base_ / "locked");
    put(base_ / "locked" / "s.bin", le64(1) + le64(2));
    // Without permissions the owner cannot list the directory. TearDown gives them back.
    fs::permissions(base_ / "locked", fs::perms::none);
    st = store.load_from_disk();
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().joined().find("Permission denied (os error 13)"), std::string::npos);
}

TEST(SaveSnapshotJson, WritesFieldOrderAndReadsBack) {
    // The largest 64-bit value shows that times do not pass through a double, which could not hold
    // it exactly. The quotes in the slot name exercise escaping.
    SaveSnapshot s{"quest", "slot \"1\"", 12, 1000, 18446744073709551615ull};
    std::string text = kq::save::to_json_text(s);
    EXPECT_EQ(text,
              "{\"game_name\":\"quest\",\"slot_name\":\"slot \\\"1\\\"\",\"size_bytes\":12,"
              "\"created_at_ms\":1000,\"updated_at_ms\":18446744073709551615}");
    auto back = kq::save::parse_save_snapshot(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, s);
    // Both time fields are missing here, and the size is negative in the next text; neither may be
    // read with a default or a wrapped value.
    EXPECT_FALSE(kq::save::parse_save_snapshot(R"({"game_name":"g","slot_name":"s","size_bytes":1})").ok());
    EXPECT_FALSE(kq::save::parse_save_snapshot(
                     R"({"game_name":"g","slot_name":"s","size_bytes":-1,"created_at_ms":0,"updated_at_ms":0})")
                     .ok());
}

}  // namespace
