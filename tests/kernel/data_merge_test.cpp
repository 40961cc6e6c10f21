/*
 * Drives the table merger in two ways: raw event payloads through process_event, and typed
 * contributions through contribute followed by merge_table, table_names or snapshot. Contributions
 * pile up per table in the order they arrive, and a merge replays them by strategy byte: 0 starts
 * the table afresh, 1 sets single keys, 2 merges JSON objects member by member. Merged entries
 * come out sorted by key, so expected lists are written in key order and not in contribution
 * order. The last tests cover the entry parser and the payload encoders and decoders, whose
 * layouts the event test relies on.
 */
#include "kernel/data_merge/merger.hpp"

#include <gtest/gtest.h>

using namespace kq::data_merge;

namespace {

// Copies as many bytes as the view holds. A plain literal passed here ends at its first NUL, so
// payloads with zero bytes are given as a string_view with an explicit length.
support::Bytes bytes(std::string_view text) { return support::Bytes(text.begin(), text.end()); }

// u16 name length, name, strategy byte, entries text.
support::Bytes contribute_payload(std::string_view table, uint8_t strategy, std::string_view entries) {
    // string_u16 reports whether the name fits its two-byte length field; a name over 65535 bytes
    // would fail the test here rather than yield a broken payload.
    support::ByteWriter w;
    EXPECT_TRUE(w.string_u16(table));
    // The entries carry no length of their own: they run to the end of the payload, so stray text
    // after the array, as in "[] x", reaches the JSON parser.
    w.u8(strategy).bytes(entries);
    return w.take();
}

// The single reply as "name payload", or "-" when there is none.
std::string send(OxpMerger& merger, std::string_view name, const support::Bytes& payload) {
    // No value means that the event gives no reply; an empty list would be a different answer, so
    // it gets its own text below.
    auto replies = merger.process_event(name, payload);
    if (!replies) return "-";
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. The check goes on
    // after a failure, hence the guard before front().
    EXPECT_EQ(replies->size(), 1u);
    if (replies->empty()) return "<empty list>";
    const auto& [event, data] = replies->front();
    return event + " " + std::string(data.begin(), data.end());
}

// The table response bytes with the name's length prefix spelled out.
std::string table_reply(std::string_view table, std::string_view entries) {
    // The length goes out low byte first: "items" gives 05 00. The bytes are pushed one at a time
    // because a zero byte inside a literal would end it.
    std::string out = "data:table ";
    out.push_back(static_cast<char>(table.size() & 0xFF));
    out.push_back(static_cast<char>(table.size() >> 8));
    out += table;
    out += entries;
    return out;
}

DataContribution contribution(std::string plugin, std::string table, uint8_t strategy,
                              std::vector<DataEntry> entries) {
    return DataContribution{std::move(plugin), std::move(table), std::move(entries), strategy};
}

}  // namespace

// All steps run on one merger in the order listed, so a reply depends on the contributions before
// it. Asking for "items" before it has entries gives "[]" and not silence. Afterwards the values
// come back as JSON text inside a string, so "heavy" keeps its own quotes, the object becomes
// {"dmg":5} in escaped form, and a missing value reads null.
TEST(DataMergeEvents, RequestReplyTable) {
    OxpMerger merger;
    // A reply of "-" stands for no reply, which is what both good and refused contributions give;
    // the later table and list requests tell them apart. Of the refused payloads, one announces a
    // five-byte name with two bytes behind it and one is a single byte, too short for the length
    // field.
    struct Step {
        std::string event;
        support::Bytes payload;
        std::string reply;
    } steps[] = {
        {"data:list_tables", bytes("anything"), "data:tables []"},
        {"data:get_table", bytes("items"), table_reply("items", "[]")},
        {"data:contribute", contribute_payload("items", 1, R"([{"key":"sword","value":{"dmg":5}},{"key":"axe","value":"heavy"}])"), "-"},
        {"data:contribute", contribute_payload("items", 1, R"( [{"key":"bow","value":3},{"key":"cap"}] )"), "-"},
        {"data:get_table", bytes("items"),
         table_reply("items", R"([{"key":"axe","value":"\"heavy\""},{"key":"bow","value":"3"},)"
                              R"({"key":"cap","value":"null"},{"key":"sword","value":"{\"dmg\":5}"}])")},
        {"data:contribute", contribute_payload("enemies", 0, R"([{"key":"orc","value":1}])"), "-"},
        {"data:list_tables", {}, R"(data:tables ["enemies","items"])"},
        // Malformed contributions change nothing.
        {"data:contribute", contribute_payload("bad", 3, "[]"), "-"},
        {"data:contribute", contribute_payload("bad", 0, R"({"key":"a"})"), "-"},
        {"data:contribute", contribute_payload("bad", 0, ""), "-"},
        {"data:contribute", contribute_payload("bad", 0, "[] x"), "-"},
        {"data:contribute", contribute_payload("ba\xff", 0, "[]"), "-"},
        {"data:contribute", bytes(std::string_view("\x05\x00" "ab", 4)), "-"},
        {"data:contribute", bytes(std::string_view("\x00", 1)), "-"},
        {"data:get_table", bytes("\xff"), "-"},
        {"data:list_tables", {}, R"(data:tables ["enemies","items"])"},
        // Unusable elements still create the table.
        {"data:contribute", contribute_payload("empty", 2, R"([5,{"value":1},{"key":7},"x"])"), "-"},
        {"data:get_table", bytes("empty"), table_reply("empty", "[]")},
        {"data:list_tables", {}, R"(data:tables ["empty","enemies","items"])"},
        {"data:table", {}, "-"},
        {"data:tables", {}, "-"},
    };
    for (const auto& s : steps)
        EXPECT_EQ(send(merger, s.event, s.payload), s.reply)
            << s.event << " " << std::string(s.payload.begin(), s.payload.end());
    // Event contributions carry the plugin name "unknown".
    merger.remove_plugin("unknown");
    // Table "empty" has no usable entries yet was listed, so it exists through its contribution;
    // taking that contribution away must remove the name as well.
    EXPECT_TRUE(merger.table_names().empty());
}

TEST(DataMerge, Strategies) {
    OxpMerger merger;
    merger.contribute(contribution("p1", "t", 1, {{"a", "1"}}));
    // A key given twice in one contribution keeps its last value, so b ends as 3, and strategy 0
    // drops the a that p1 set.
    merger.contribute(contribution("p2", "t", 0, {{"b", "2"}, {"b", "3"}}));
    auto merged = merger.merge_table("t");
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->entries, (std::vector<DataEntry>{{"b", "3"}}));

    // Strategy 1 goes key by key over what is there: b turns from 3 to 5, a and c are added, and
    // the result is in key order although c came first.
    merger.contribute(contribution("p3", "t", 1, {{"c", "4"}, {"b", "5"}, {"a", "6"}}));
    merged = merger.merge_table("t");
    EXPECT_EQ(merged->entries, (std::vector<DataEntry>{{"a", "6"}, {"b", "5"}, {"c", "4"}}));

    // A replace with no entries empties the table for everything before it.
    merger.contribute(contribution("p4", "t", 0, {}));
    merger.contribute(contribution("p5", "t", 1, {{"z", "0"}}));
    EXPECT_EQ(merger.merge_table("t")->entries, (std::vector<DataEntry>{{"z", "0"}}));
    // A table without contributions gives no value here, while the event "data:get_table" answers
    // "[]" for one.
    EXPECT_FALSE(merger.merge_table("missing").has_value());
}

TEST(DataMerge, DeepMerge) {
    // Members merge only where both texts parse as objects: hp goes from 5 to 7, mp stays 1, and
    // the array [1,2] is replaced by [3], not joined. A later null overwrites the member instead
    // of deleting it. In the other cases the later text is taken byte for byte, spaces included,
    // even when it is not JSON.
    struct Case {
        std::string earlier, later, merged;
    } cases[] = {
        {R"({"stats":{"hp":5,"mp":1},"tags":[1,2]})", R"({"tags":[3],"stats":{"hp":7}})",
         R"({"stats":{"hp":7,"mp":1},"tags":[3]})"},
        {R"({"a":{"b":1}})", R"({"a":null})", R"({"a":null})"},
        {R"({"a":1})", R"({"b":{"c":2.5}})", R"({"a":1,"b":{"c":2.5}})"},
        {"5", R"( {"x": 1} )", R"( {"x": 1} )"},            // earlier not an object: later kept verbatim
        {R"({"x":1})", R"([1, 2])", R"([1, 2])"},
        {"not json", R"({"x":1})", R"({"x":1})"},
        {R"({"x":1})", "also not json", "also not json"},
        {R"({"k":"v\"q"})", R"({"z":"é"})", R"({"k":"v\"q","z":"é"})"},
    };
    for (const auto& c : cases) {
        OxpMerger merger;
        // The same plugin contributes twice to one table. The second call adds to the first and
        // does not replace it, or there would be nothing to merge with.
        merger.contribute(contribution("p", "t", 2, {{"k", c.earlier}}));
        merger.contribute(contribution("p", "t", 2, {{"k", c.later}, {"new", "1"}}));
        auto merged = merger.merge_table("t");
        ASSERT_TRUE(merged);
        // "new" has no earlier value, so its text is stored as it came.
        EXPECT_EQ(merged->entries, (std::vector<DataEntry>{{"k", c.merged}, {"new", "1"}})) << c.earlier;
    }
}

TEST(DataMerge, RemovePluginAndSnapshot) {
    OxpMerger merger;
    merger.contribute(contribution("a", "t1", 1, {{"x", "1"}}));
    merger.contribute(contribution("b", "t1", 1, {{"y", "2"}}));
    merger.contribute(contribution("a", "t2", 1, {{"z", "3"}}));
    // Plugin a was the only contributor to t2, so that table goes with it; t1 stays with b's entry
    // alone.
    merger.remove_plugin("a");
    EXPECT_EQ(merger.table_names(), std::vector<std::string>{"t1"});
    auto snap = merger.snapshot();
    ASSERT_EQ(snap.size(), 1u);
    // Comparing the dumped text also fixes the field order, "table" before "entries", which is not
    // alphabetical.
    EXPECT_EQ(support::json::dump(snap[0].to_json()), R"({"table":"t1","entries":[{"key":"y","value":"2"}]})");
    merger.remove_plugin("b");
    EXPECT_TRUE(merger.merge_all().empty());
}

TEST(DataMerge, ParseEntries) {
    // Elements that are not objects or have no string key are skipped without failing the list. A
    // repeated "key" member takes the last one, so d gives way to e, and a nested object is
    // written back compactly with its members sorted.
    auto entries = parse_entries_json(
        R"([{"key":"s","value":"ab"},{"key":"q","value":"say \"hi\"\n"},{"key":"o","value":{"b":1,"a":[true,null]}},)"
        R"({"key":"n","value":-1.5},{"key":"m"},{"value":1},null,{"key":"d","key":"e","value":0}])");
    ASSERT_TRUE(entries);
    EXPECT_EQ(*entries, (std::vector<DataEntry>{{"s", "\"ab\""},
                                                {"q", R"("say \"hi\"\n")"},
                                                {"o", R"({"a":[true,null],"b":1})"},
                                                {"n", "-1.5"},
                                                {"m", "null"},
                                                {"e", "0"}}));
    // Each of these fails as a whole: empty text, an object, text after the array, an array cut
    // short, and a bare string.
    for (std::string_view bad : {"", "{}", "[] []", "[", "\"x\""}) EXPECT_FALSE(parse_entries_json(bad)) << bad;
}

TEST(DataMerge, PayloadCodecs) {
    // Encoding and decoding is not a round trip for values: the encoder writes the text 5 as the
    // JSON string "5", and the decoder returns that string's JSON text, quotes included. Encoding
    // the result again would add one more layer.
    std::vector<DataEntry> entries{{"k", "5"}, {"q", "a\"b"}};
    auto encoded = encode_contribute_payload("tbl", 2, entries);
    ASSERT_TRUE(encoded);
    // Six bytes: the length 3 as 03 00, the name, the strategy. The explicit size keeps the zero
    // byte in the string.
    EXPECT_EQ(std::string(encoded->begin(), encoded->end()),
              std::string("\x03\x00tbl\x02", 6) + R"([{"key":"k","value":"5"},{"key":"q","value":"a\"b"}])");
    auto decoded = decode_contribute_payload(*encoded);
    ASSERT_TRUE(decoded);
    // Value texts come back as quoted JSON strings.
    EXPECT_EQ(*decoded, (ContributeRequest{"tbl", {{"k", "\"5\""}, {"q", R"("a\"b")"}}, 2}));

    auto response = encode_table_response("tbl", entries);
    ASSERT_TRUE(response);
    auto table = decode_table_response(*response);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->table, "tbl");
    EXPECT_EQ(table->entries[0], (DataEntry{"k", "\"5\""}));
    EXPECT_FALSE(decode_table_response(bytes("\x01")));
    // The length says 9 but four bytes follow. The literal is split because the hex escape would
    // otherwise swallow the letters a and b.
    EXPECT_FALSE(decode_table_response(bytes(std::string_view("\x09\x00" "ab[]", 6))));

    // The request is the bare name without a length field, unlike the contribution and the table
    // response.
    EXPECT_EQ(encode_get_table_payload("tbl"), bytes("tbl"));
    EXPECT_EQ(decode_get_table_payload(bytes("tbl")), "tbl");

    auto names = encode_tables_response({"a", "b\"c"});
    EXPECT_EQ(std::string(names.begin(), names.end()), R"(["a","b\"c"])");
    EXPECT_EQ(decode_tables_response(names), (std::vector<std::string>{"a", "b\"c"}));
    // An empty array decodes to an empty list, which is a value; the failures below have none.
    // Spaces around the array are accepted.
    EXPECT_EQ(decode_tables_response(bytes(" [] ")), std::vector<std::string>{});
    EXPECT_FALSE(decode_tables_response(bytes("[1]")));
    EXPECT_FALSE(decode_tables_response(bytes("{}")));

    // A table name longer than the u16 length field is refused, never cut.
    std::string long_name(70000, 'n');
    // 70000 cut to 16 bits would read 4464, and a decoder would take the rest of the name for the
    // strategy and the entries.
    EXPECT_FALSE(encode_contribute_payload(long_name, 0, {}));
    EXPECT_FALSE(encode_table_response(long_name, {}));
    OxpMerger merger;
    // The request has no length field and can carry the long name, but the table response needs
    // one, so no reply comes back.
    EXPECT_FALSE(merger.process_event("data:get_table", bytes(long_name)).has_value());
}
