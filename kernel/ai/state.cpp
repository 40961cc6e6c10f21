/*
 * Turns a TOML machine definition into a StateMachineTemplate in two passes and keeps the tables
 * of machines and instances. read_document checks shapes and types and copies the text into plain
 * Toml records, throwing ShapeError at the first mismatch; compile_machine catches that, parses
 * the condition texts and returns either the template or one message. define_machine_from_toml
 * files a good result under a fresh id, which spawn_instance needs to create an instance.
 * Instances refer to their machine and state by number, and since state numbers are not checked
 * during compilation, reads go through the bounds check in current_state_of.
 */
#include "kernel/ai/state.hpp"

#include "support/toml.hpp"

#include <toml++/toml.h>

#include <limits>

namespace kq::ai {

namespace {

// The document as written, before conditions are parsed.
struct TomlTransition {
    std::string condition;
    uint32_t target = 0;
    std::optional<std::string> action;
};

struct TomlState {
    std::string name;
    std::optional<std::string> on_enter_event;
    std::optional<std::string> on_exit_event;
    std::optional<std::string> tick_event;
    // 0 also stands for a missing key.
    uint32_t tick_rate_ms = 0;
    std::vector<TomlTransition> transitions;
};

struct TomlMachine {
    std::string name;
    uint32_t initial_state = 0;
    std::vector<TomlState> states;
};

// A shape or type failure, worded like the TOML reader's own messages.
struct ShapeError {
    // Complete except for the "TOML parse error: " prefix, which compile_machine adds.
    std::string message;
};

// Callers append the result directly to their message and add no separator of their own.
std::string position(const toml::node& node) { return support::toml_position(node.source()); }

// Reads the keys of one table; `where` names the table in messages.
class TableReader {
public:
    // Keeps a reference to the table, so the parsed document must outlive the reader; the name is
    // owned.
    TableReader(const toml::table& table, std::string where) : table_(table), where_(std::move(where)) {}

    const toml::node* find(std::string_view key) const { return table_.get(key); }

    const toml::node& required(std::string_view key) const {
        const toml::node* node = find(key);
        if (!node) throw ShapeError{"missing field `" + std::string(key) + "` in " + where_};
        return *node;
    }

    std::string string(std::string_view key) const { return as_string(required(key), key); }

    // Only a missing key gives nullopt. A key that is present with the wrong type still throws.
    std::optional<std::string> optional_string(std::string_view key) const {
        const toml::node* node = find(key);
        if (!node) return std::nullopt;
        return as_string(*node, key);
    }

    uint32_t u32(std::string_view key) const { return as_u32(required(key), key); }

    std::optional<uint32_t> optional_u32(std::string_view key) const {
        const toml::node* node = find(key);
        if (!node) return std::nullopt;
        return as_u32(*node, key);
    }

    // The array's tables, in order; each with its element name.
    std::vector<std::pair<const toml::table*, std::string>> tables(const toml::node& node, std::string_view key) const {
        // An empty array is fine and gives an empty list. The pointers returned refer into the
        // document and do not own the tables.
        const toml::array* array = node.as_array();
        if (!array) throw wrong_type(node, key, "an array of tables");
        std::vector<std::pair<const toml::table*, std::string>> out;
        for (size_t i = 0; i < array->size(); ++i) {
            const toml::node& item = *array->get(i);
            // Built before the type check so that the error can name the element, for example
            // "states[2].transitions[0]".
            std::string name = element_name(key) + "[" + std::to_string(i) + "]";
            const toml::table* t = item.as_table();
            if (!t) throw ShapeError{"invalid type for " + name + ": " + support::describe_toml_value(item) +
                                     ", expected a table" + position(item)};
            out.emplace_back(t, std::move(name));
        }
        return out;
    }

private:
    std::string element_name(std::string_view key) const {
        // The text compared here must match the one read_document passes for the root; otherwise
        // top-level elements would be named "the root table.states[0]".
        return where_ == "the root table" ? std::string(key) : where_ + "." + std::string(key);
    }
    ShapeError wrong_type(const toml::node& node, std::string_view key, std::string_view expected) const {
        return ShapeError{"invalid type for `" + std::string(key) + "` in " + where_ + ": " +
                          support::describe_toml_value(node) + ", expected " + std::string(expected) + position(node)};
    }
    std::string as_string(const toml::node& node, std::string_view key) const {
        if (const auto* s = node.as_string()) return s->get();
        throw wrong_type(node, key, "a string");
    }
    uint32_t as_u32(const toml::node& node, std::string_view key) const {
        // No conversion takes place: a float such as 1.0 is a wrong type, not the integer 1.
        const auto* i = node.as_integer();
        if (!i) throw wrong_type(node, key, "an integer");
        int64_t v = i->get();
        // TOML integers are signed 64-bit, so the range is checked before narrowing; a plain cast
        // would turn -1 into 4294967295.
        if (v < 0 || v > int64_t(std::numeric_limits<uint32_t>::max()))
            throw ShapeError{"invalid value for `" + std::string(key) + "` in " + where_ + ": integer " +
                             std::to_string(v) + " is out of range for u32" + position(node)};
        return uint32_t(v);
    }

    const toml::table& table_;
    std::string where_;
};

// Keys are read in a fixed order and the first failure throws, so a text with several faults
// reports just one. Keys that are not asked for here are ignored.
TomlMachine read_document(const toml::table& root) {
    TableReader r(root, "the root table");
    TomlMachine m;
    m.name = r.string("name");
    m.initial_state = r.u32("initial_state");
    // The key must be present, but its array may be empty; the machine then has no states and its
    // instances are inert.
    for (const auto& [state_table, state_name] : r.tables(r.required("states"), "states")) {
        TableReader s(*state_table, state_name);
        TomlState st;
        (void)s.u32("id");  // checked, then dropped: states are numbered by position
        st.name = s.string("name");
        st.on_enter_event = s.optional_string("on_enter_event");
        st.on_exit_event = s.optional_string("on_exit_event");
        st.tick_event = s.optional_string("tick_event");
        st.tick_rate_ms = s.optional_u32("tick_rate_ms").value_or(0);
        // A state may leave out its transitions, which gives an empty list; a value that is not an
        // array of tables still fails the document.
        if (const toml::node* list = s.find("transitions")) {
            for (const auto& [tr_table, tr_name] : s.tables(*list, "transitions")) {
                TableReader t(*tr_table, tr_name);
                TomlTransition tr;
                tr.condition = t.string("condition");
                tr.target = t.u32("target");
                tr.action = t.optional_string("action");
                st.transitions.push_back(std::move(tr));
            }
        }
        m.states.push_back(std::move(st));
    }
    return m;
}

}  // namespace

std::variant<TransitionCondition, std::string> parse_condition(std::string_view text) {
    if (text == "always") return TransitionCondition{AlwaysCondition{}};
    // Both prefixes below are six bytes long, so a shorter text can match neither. "event:" alone
    // gets past this and yields an empty event name.
    if (text.size() < 6) return "unknown condition: " + std::string(text);
    if (text.starts_with("event:")) return TransitionCondition{EventCondition{std::string(text.substr(6))}};
    if (text.starts_with("timer:")) {
        std::string_view rest = text.substr(6);
        std::string_view digits = rest;
        // One leading plus is accepted: "timer:+250" gives 250, while "timer:++5" stops at the
        // second plus, and "timer:" and "timer:+" fail for want of a digit.
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        bool ok = !digits.empty();
        uint64_t value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') {
                ok = false;
                break;
            }
            value = value * 10 + uint64_t(c - '0');
            // Checking after each digit keeps value within 32 bits before the next multiplication,
            // so the 64-bit sum cannot wrap however long the text is. "4294967295" passes;
            // "4294967296" fails on its last digit.
            if (value > std::numeric_limits<uint32_t>::max()) {
                ok = false;
                break;
            }
        }
        if (!ok) return "invalid timer ms: " + std::string(rest);
        return TransitionCondition{TimerCondition{uint32_t(value)}};
    }
    return "unknown condition: " + std::string(text);
}

std::variant<StateMachineTemplate, std::string> compile_machine(std::string_view toml_text) {
    // The shared reader refuses text nested deep enough to exhaust the
    // stack before the TOML library sees it.
    auto root = support::parse_toml(toml_text);
    if (!root) return "TOML parse error: " + root.error().message();
    TomlMachine doc;
    // Shape failures travel as exceptions only between the reader and this point; callers get them
    // as a returned message.
    try {
        doc = read_document(*root);
    } catch (const ShapeError& e) {
        return "TOML parse error: " + e.message;
    }

    StateMachineTemplate machine;
    machine.name = std::move(doc.name);
    machine.initial_state = doc.initial_state;
    machine.states.reserve(doc.states.size());
    for (TomlState& st : doc.states) {
        AiState state;
        state.name = std::move(st.name);
        for (TomlTransition& tr : st.transitions) {
            // Conditions are parsed after the whole document has been read, so a type error in a
            // late state is reported ahead of a bad condition in an early one. These messages
            // carry no "TOML parse error: " prefix.
            auto condition = parse_condition(tr.condition);
            if (auto* error = std::get_if<std::string>(&condition)) return std::move(*error);
            state.transitions.push_back(StateTransition{std::move(tr.action),
                                                        std::get<TransitionCondition>(std::move(condition)), tr.target});
        }
        state.on_enter_event = std::move(st.on_enter_event);
        state.on_exit_event = std::move(st.on_exit_event);
        state.tick_event = std::move(st.tick_event);
        state.tick_rate_ms = st.tick_rate_ms;
        machine.states.push_back(std::move(state));
    }
    return machine;
}

uint32_t tick_ms_from_f32(float elapsed) {
    // Converting a float outside the target's range is undefined in C++, so both ends are settled
    // before the cast. The negated comparison matters: NaN compares false with everything and
    // would slip past "elapsed <= 0".
    if (!(elapsed > 0.0f)) return 0;  // negative, zero and NaN
    // 2^32 is exact as a float, whereas the largest u32 is not and would round up to it. Below
    // this limit the cast just cuts the fraction: 16.7 gives 16 and 0.9 gives 0.
    if (elapsed >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
    return uint32_t(elapsed);
}

std::variant<uint32_t, std::string> AiStateModule::define_machine_from_toml(std::string_view toml_text) {
    auto compiled = compile_machine(toml_text);
    // Returning before the counter is touched means a failed definition uses up no id.
    if (auto* error = std::get_if<std::string>(&compiled)) return std::move(*error);
    uint32_t id = next_machine_id++;
    machines.insert_or_assign(id, std::get<StateMachineTemplate>(std::move(compiled)));
    return id;
}

// Gives nullopt for an unknown machine without using up an id. The stack starts empty and both
// times start at 0 from the record's defaults; no event is produced here, not even the initial
// state's on_enter_event.
std::optional<uint32_t> AiStateModule::spawn_instance(uint32_t machine_id, uint32_t owner) {
    auto machine = machines.find(machine_id);
    if (machine == machines.end()) return std::nullopt;
    uint32_t id = next_instance_id++;
    AiInstance instance;
    instance.id = id;
    instance.machine_id = machine_id;
    instance.owner = owner;
    // Copied unchecked: a number beyond the machine's states still spawns an instance, which is
    // then inert.
    instance.current_state = machine->second.initial_state;
    instances.insert_or_assign(id, std::move(instance));
    return id;
}

// An unknown id is ignored.
void AiStateModule::despawn_instance(uint32_t instance_id) { instances.erase(instance_id); }

// The pointer refers into the machine's own state list, so it must not be kept once that machine
// is replaced or erased. Adding other machines does not move it.
const AiState* AiStateModule::current_state_of(const AiInstance& instance) const {
    auto machine = machines.find(instance.machine_id);
    if (machine == machines.end()) return nullptr;
    const auto& states = machine->second.states;
    // With three states, 0 to 2 pass and 3 gives null.
    if (instance.current_state >= states.size()) return nullptr;
    return &states[instance.current_state];
}

// An unknown instance, an unknown machine and an inert instance all give nullopt, so the caller
// cannot tell them apart.
std::optional<std::string> AiStateModule::get_state_name(uint32_t instance_id) const {
    auto it = instances.find(instance_id);
    if (it == instances.end()) return std::nullopt;
    const AiState* state = current_state_of(it->second);
    if (!state) return std::nullopt;
    return state->name;
}

}  // namespace kq::ai
