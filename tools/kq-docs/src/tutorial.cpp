/*
 * Holds two Markdown tutorials as string constants and writes a chosen one to disk as README.md.
 * One static table ties each text to its command name and title. The listing, the name lookup and
 * the error text for an unknown name all loop over that table, so a new row reaches all three
 * without further changes. The command function parses the arguments and prints the results, while
 * the listing and the generator print nothing themselves and hand back a string or a Result.
 */
#include "tutorial.hpp"

#include <iostream>
#include <system_error>

#include "guide.hpp"
#include "support/fs.hpp"

namespace kq::docs {

namespace fs = std::filesystem;

namespace {

// The heading follows the opening delimiter directly, so the written file has no blank first line,
// and the line end before the closing delimiter is the one final line end that Tutorial::text
// promises. Nothing is escaped in a raw string: the \n inside the Rust samples reaches the reader
// as a backslash and an n, as Rust source needs. The TXT tag lets the text hold quotes and
// brackets in any mix short of the full closing delimiter.
constexpr std::string_view kFirstPlugin = R"TXT(# Your First Plugin

Welcome to Zandrel! In this tutorial you create your first plugin from
scratch: a simple "Hello, World" that runs inside the WASM kernel.

## Prerequisites

- Rust stable toolchain with the `wasm32-unknown-unknown` target installed
- The Zandrel kernel (`kq-kernel`) built or installed
- `kq-init` (optional, for scaffolding)

Install the WASM target if you haven't already:

```sh
rustup target add wasm32-unknown-unknown
```

## Step 1: Scaffold Your Plugin

Use `kq-init` to generate a new plugin project:

```sh
kq-init my-plugin --lang rust
```

This creates:

```
my-plugin/
├── src/
│   └── lib.rs
├── Cargo.toml
├── plugin.toml
└── README.md
```

If you would rather not scaffold, create the same files by hand. The key
pieces are `Cargo.toml`, `plugin.toml` and `src/lib.rs`.

## Step 2: Understanding the Files

`Cargo.toml` declares the package as a `cdylib` (dynamic library) that
depends on `kq_sdk`:

```toml
[package]
name = "kq-plugin-my-plugin"
version = "0.1.0"
edition = "2021"

[lib]
crate-type = ["cdylib"]

[dependencies]
kq_sdk = { path = "../../sdk/kq_sdk" }
```

`plugin.toml` is the manifest that tells the kernel about your plugin's
capabilities, events and metadata:

```toml
[plugin]
name = "my-plugin"
version = "0.1.0"
description = "My first Zandrel plugin"
```

`src/lib.rs` holds your plugin code.

## Step 3: Write Your Plugin

Open `src/lib.rs` and write:

```rust
use kq_sdk::prelude::*;

struct HelloPlugin;

impl Plugin for HelloPlugin {
    fn init(&mut self, ctx: &mut Context) {
        ctx.print("Hello, Zandrel!");
    }

    fn update(&mut self, _ctx: &mut Context, _dt_ms: f32) {}

    fn on_event(&mut self, _ctx: &mut Context, _event: &Event) {}
}

#[kq_plugin]
fn plugin_entry() -> Box<dyn Plugin> {
    Box::new(HelloPlugin)
}
```

- The kernel calls `init` once at startup, `update` each tick and
  `on_event` when an event fires.
- `ctx.print(...)` sends text to stdout via the IO plugin.
- `#[kq_plugin]` generates the ABI entry point the kernel expects.

## Step 4: Build to WebAssembly

```sh
cargo build --release --target wasm32-unknown-unknown
```

The compiled plugin is written to
`target/wasm32-unknown-unknown/release/kq_plugin_my_plugin.wasm`. Copy it
where you run the kernel:

```sh
cp target/wasm32-unknown-unknown/release/kq_plugin_my_plugin.wasm ./my_plugin.wasm
```

## Step 5: Run It

Launch the kernel with the IO plugin and your new plugin:

```sh
kq-kernel --interactive io.wasm my_plugin.wasm
```

Expected output:

```
Hello, Zandrel!
```

The kernel loaded your WASM module, called `init`, and your plugin printed
its greeting.

## Step 6: Subscribe to Events

Plugins talk to each other and to the kernel through the event bus. Make
the plugin echo what the player types:

```rust
impl Plugin for HelloPlugin {
    fn init(&mut self, ctx: &mut Context) {
        ctx.subscribe("io:input_response");
        ctx.print("Type something and press Enter:\n");
        ctx.prompt("> ");
    }

    fn update(&mut self, _ctx: &mut Context, _dt_ms: f32) {}

    fn on_event(&mut self, ctx: &mut Context, event: &Event) {
        if event.kind != ctx.kind_for("io:input_response") {
            return;
        }
        ctx.print(&format!("You typed: {}\n", event.payload_str().trim()));
        ctx.prompt("> ");
    }
}
```

## Step 7: Next Steps

- Build a whole game with the "Build Guess the Number" tutorial:
  `kq-docs tutorial generate guess-number`
- Explore the events `io:print`, `io:input_request` and custom event types
- Try another language: `kq-init` supports six plugin languages: Rust, Go,
  C#, Python, AssemblyScript and C
- Add documentation: `kq-docs new my-game` scaffolds design docs and spec files

Happy hacking!
)TXT";

// The game's code stands here twice, in pieces in Parts 2 to 4 and whole in Part 5, so a change to
// one has to be made in the other. The impl Plugin block opened in Part 3 is closed at the end of
// Part 4, which is why neither piece compiles alone. The sample run fits the code: 50 is too high,
// 25 too low and 37 right, so the counter is 3 and the suffix "es" gives "3 guesses". The name
// kq_plugin_guess.wasm has to agree between the manifest in Part 6 and the commands in Part 7.
constexpr std::string_view kGuessNumber = R"TXT(# Build Guess the Number

In this tutorial you build a complete number-guessing game that runs in the
Zandrel kernel. The player guesses a random number between 1 and 100 and
gets "too high" or "too low" hints until the guess is right.

## What We Are Building

1. The game picks a random number between 1 and 100.
2. It prompts the player for guesses.
3. It gives "Too high!" / "Too low!" feedback.
4. It celebrates a correct guess.
5. It offers a "play again?" option.

All I/O flows through the event bus: the plugin emits `io:print` and
`io:input_request` events and listens for `io:input_response`. It never
touches stdin or stdout itself.

## Part 1: Scaffold the Project

```sh
kq-init guess --lang rust
cd guess
```

Replace the generated `src/lib.rs` with the game code of the next parts.

## Part 2: Game State

```rust
use kq_sdk::prelude::*;

#[kq_plugin]
#[derive(Default)]
pub struct GuessGame {
    target: u32,
    guesses: u32,
    active: bool,
    waiting_play_again: bool,
}
```

The kernel constructs the game with all fields zeroed: no target yet, no
guesses, not active, not waiting for an answer.

## Part 3: Starting the Game (init)

```rust
impl GuessGame {
    fn start_new_game(&mut self, ctx: &mut Context) {
        self.target = ctx.random(1, 100);
        self.guesses = 0;
        self.active = true;
        self.waiting_play_again = false;
        ctx.print("\nI'm thinking of a number between 1 and 100.\n");
        ctx.prompt("Your guess: ");
    }
}

impl Plugin for GuessGame {
    fn init(&mut self, ctx: &mut Context) {
        ctx.subscribe("io:input_response");
        ctx.print("=================================\n");
        ctx.print("  GUESS THE NUMBER\n");
        ctx.print("  A Zandrel Game\n");
        ctx.print("=================================\n");
        self.start_new_game(ctx);
    }
```

- `ctx.subscribe("io:input_response")` asks the kernel to deliver the
  player's input lines to this plugin.
- `ctx.random(1, 100)` gives a random whole number from 1 to 100.
- `ctx.prompt(...)` shows the prompt and requests the next line of input.

## Part 4: Handling Input (on_event)

```rust
    fn update(&mut self, _ctx: &mut Context, _dt_ms: f32) {}

    fn on_event(&mut self, ctx: &mut Context, event: &Event) {
        if event.kind != ctx.kind_for("io:input_response") {
            return;
        }
        let input = event.payload_str().trim().to_string();

        if self.waiting_play_again {
            match input.as_str() {
                "y" | "Y" | "yes" | "Yes" => self.start_new_game(ctx),
                _ => {
                    ctx.print("Thanks for playing!\n");
                    self.active = false;
                }
            }
            return;
        }
        if !self.active {
            return;
        }

        let guess: u32 = match input.parse() {
            Ok(n) if (1..=100).contains(&n) => n,
            _ => {
                ctx.print("Please enter a number between 1 and 100.\n");
                ctx.prompt("Your guess: ");
                return;
            }
        };

        self.guesses += 1;
        if guess < self.target {
            ctx.print("Too low!\n");
            ctx.prompt("Your guess: ");
        } else if guess > self.target {
            ctx.print("Too high!\n");
            ctx.prompt("Your guess: ");
        } else {
            let suffix = if self.guesses == 1 { "" } else { "es" };
            ctx.print(&format!("You got it in {} guess{}!\n", self.guesses, suffix));
            self.waiting_play_again = true;
            ctx.prompt("Play again? (y/n): ");
        }
    }
}
```

The flow of one guess:

1. The IO plugin reads a line and emits `io:input_response`.
2. `on_event` checks the event kind and trims the text.
3. The game compares the guess with the target and prints its feedback.
4. `ctx.prompt` requests the next line, and the cycle repeats.

## Part 5: Complete Source Code

The whole `src/lib.rs`:

```rust
use kq_sdk::prelude::*;

#[kq_plugin]
#[derive(Default)]
pub struct GuessGame {
    target: u32,
    guesses: u32,
    active: bool,
    waiting_play_again: bool,
}

impl GuessGame {
    fn start_new_game(&mut self, ctx: &mut Context) {
        self.target = ctx.random(1, 100);
        self.guesses = 0;
        self.active = true;
        self.waiting_play_again = false;
        ctx.print("\nI'm thinking of a number between 1 and 100.\n");
        ctx.prompt("Your guess: ");
    }
}

impl Plugin for GuessGame {
    fn init(&mut self, ctx: &mut Context) {
        ctx.subscribe("io:input_response");
        ctx.print("=================================\n");
        ctx.print("  GUESS THE NUMBER\n");
        ctx.print("  A Zandrel Game\n");
        ctx.print("=================================\n");
        self.start_new_game(ctx);
    }

    fn update(&mut self, _ctx: &mut Context, _dt_ms: f32) {}

    fn on_event(&mut self, ctx: &mut Context, event: &Event) {
        if event.kind != ctx.kind_for("io:input_response") {
            return;
        }
        let input = event.payload_str().trim().to_string();

        if self.waiting_play_again {
            match input.as_str() {
                "y" | "Y" | "yes" | "Yes" => self.start_new_game(ctx),
                _ => {
                    ctx.print("Thanks for playing!\n");
                    self.active = false;
                }
            }
            return;
        }
        if !self.active {
            return;
        }

        let guess: u32 = match input.parse() {
            Ok(n) if (1..=100).contains(&n) => n,
            _ => {
                ctx.print("Please enter a number between 1 and 100.\n");
                ctx.prompt("Your guess: ");
                return;
            }
        };

        self.guesses += 1;
        if guess < self.target {
            ctx.print("Too low!\n");
            ctx.prompt("Your guess: ");
        } else if guess > self.target {
            ctx.print("Too high!\n");
            ctx.prompt("Your guess: ");
        } else {
            let suffix = if self.guesses == 1 { "" } else { "es" };
            ctx.print(&format!("You got it in {} guess{}!\n", self.guesses, suffix));
            self.waiting_play_again = true;
            ctx.prompt("Play again? (y/n): ");
        }
    }
}
```

## Part 6: The Plugin Manifest

Write `plugin.toml`:

```toml
[plugin]
name = "kq-guess"
version = "0.1.0"
description = "Guess the Number — a Zandrel game"
contexts = ["game"]
latency = "realtime"
trust_tier = "kestrowan-community"
license = "MIT"

[wasm]
path = "kq_plugin_guess.wasm"

[dependencies]
kq-io = "^0.1"

[events.produces]
"io:print" = { version = 1 }
"io:input_request" = { version = 1 }

[events.consumes]
"io:input_response" = { version = 1 }
```

- `contexts = ["game"]` makes this a game plugin.
- `dependencies` says the IO plugin must be loaded alongside it.
- `events.produces` lists the events the plugin emits.
- `events.consumes` lists the events it listens for.

## Part 7: Running and Testing

```sh
cargo build --release --target wasm32-unknown-unknown
cp target/wasm32-unknown-unknown/release/kq_plugin_guess.wasm ./kq_plugin_guess.wasm
```

```sh
kq-kernel --interactive io.wasm kq_plugin_guess.wasm
```

A sample run:

```
=================================
  GUESS THE NUMBER
  A Zandrel Game
=================================

I'm thinking of a number between 1 and 100.
Your guess: 50
Too high!
Your guess: 25
Too low!
Your guess: 37
You got it in 3 guesses!
Play again? (y/n):
```

## Part 8: Ideas for Extending

- Difficulty levels: easy (1-50), medium (1-100), hard (1-1000)
- A guess limit of 7 attempts
- A running best score across rounds
- An optional hint after 5 wrong guesses (such as "the number is even")
- A scoreboard plugin that listens for game-complete events

You have built a whole game out of events and a little state. Happy building!
)TXT";

}  // namespace

// The table is built on the first call and lives until the program ends, so callers may keep
// references and pointers to its rows. Its string views point at literals and at the constants
// above, which live as long, so the long texts are not copied.
const std::vector<Tutorial>& tutorials() {
    // The row order is the order of the listing and of the names in the error for an unknown
    // tutorial. The first field is what the user types; it is compared exactly, case included, and
    // also names the default output directory, so it should stay usable as a single path
    // component.
    static const std::vector<Tutorial> table = {
        {"first-plugin", "Your First Plugin", kFirstPlugin},
        {"guess-number", "Build Guess the Number", kGuessNumber},
    };
    return table;
}

// Builds the whole listing as one string and leaves the printing to run_tutorial. Both present
// names are 12 characters long, well within the column of 20, and the extra space after the column
// keeps a name that fills it apart from its title.
std::string list_tutorials() {
    // The rule is a fixed 42 characters wide, the same as in the validation report, and does not
    // follow the length of the heading.
    std::string out = "Available Tutorials\n" + std::string(42, '=') + "\n\n";
    for (const auto& t : tutorials()) out += "  " + pad_right(t.name, 20) + " " + std::string(t.title) + "\n";
    // The <name> here is literal text for the user to replace with a name from the first column.
    out += "\nGenerate with: kq-docs tutorial generate <name>\n";
    return out;
}

// Works in the order look up, create the directory, write the file. An unknown name therefore
// returns before the disk is touched, while a failed write leaves the directories that were just
// created in place.
support::Result<std::vector<fs::path>> generate_tutorial(std::string_view name, const fs::path& dir) {
    // Points into the static table, so it stays valid after the loop; null means that no row
    // matched.
    const Tutorial* found = nullptr;
    std::string names;
    // The loop does not stop at a match, because the same pass gathers the names for the error
    // message.
    for (const auto& t : tutorials()) {
        if (t.name == name) found = &t;
        // The separator goes before each name but the first, which gives "first-plugin,
        // guess-number" with no trailing comma.
        if (!names.empty()) names += ", ";
        names += t.name;
    }
    // For the name "foo" the message reads: Unknown tutorial: 'foo'. Available: first-plugin,
    // guess-number. Past this line found is not null, which the write below relies on.
    if (!found) return support::Error("Unknown tutorial: '" + std::string(name) + "'. Available: " + names);
    // Passing an error code makes a file system failure come back as a value instead of an
    // exception, so it can be returned as an Error like the others.
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The code is tested and not the function's return value: create_directories also returns
    // false when the directory already exists, which is fine here and lets a tutorial be generated
    // again into the same place.
    if (ec)
        return support::Error("Failed to create " + support::display_path(dir) + ": " +
                              support::os_error_text(ec.value()));
    // Joining adds a separator only where one is needed, so "./tutorials/guess-number/" and
    // "./tutorials/guess-number" both lead to the same README.md.
    fs::path target = dir / "README.md";
    // Replaced whole or not at all, so a failure never empties an existing README.md.
    if (auto st = support::replace_file(target, found->text); !st)
        return support::Error("Failed to write " + support::display_path(target) + ": " + st.error().message());
    // A list of one path; run_tutorial loops over it, so its output would need no change if a
    // tutorial came to have more files.
    return std::vector<fs::path>{target};
}

// Expects the arguments after the word "tutorial": args[0] is the subcommand, args[1] the
// tutorial's name, and the rest are pairs of an option and its value. Each failure returns what
// error_block gives as the exit status, and success returns 0. The arguments are checked in full
// before anything is written.
int run_tutorial(const std::vector<std::string>& args) {
    // Has to come first, since the checks below read args[0].
    if (args.empty())
        return error_block("missing required tutorial subcommand", "Run `kq-docs tutorial <list|generate>`.");
    // The list subcommand takes no arguments of its own; what follows it is not looked at.
    if (args[0] == "list") {
        std::cout << list_tutorials() << std::flush;
        return 0;
    }
    // Past this check the subcommand is "generate", and the rest of the function deals with that
    // alone.
    if (args[0] != "generate")
        return error_block("unknown tutorial subcommand '" + args[0] + "'", "Run `kq-docs tutorial <list|generate>`.");
    // Guards the read of args[1] below.
    if (args.size() < 2)
        return error_block("missing required argument '<name>'", "Run `kq-docs tutorial generate <name>`.");
    // The name is not checked here. generate_tutorial rejects an unknown one before it creates a
    // directory, so the default path built from it on the next line is not created in that case.
    const std::string& name = args[1];
    // Used unless --output replaces it. For guess-number it is ./tutorials/guess-number/, relative
    // to the current directory.
    fs::path dir = "./tutorials/" + name + "/";
    // Options start after the subcommand and the name, hence index 2, and each step skips an
    // option with its value. With "generate guess-number --output a --output b" the loop sees i =
    // 2 and i = 4, and the later value, b, wins.
    for (size_t i = 2; i < args.size(); i += 2) {
        if (args[i] != "--output")
            return error_block("unknown option '" + args[i] + "'", "Run `kq-docs --help` for usage.");
        // With "generate guess-number --output" there are 3 arguments and i is 2, so i + 1 is 3
        // and the value is missing; without this check the read below would run past the end.
        if (i + 1 >= args.size())
            return error_block("missing required value for `--output`",
                               "Run `kq-docs tutorial generate first-plugin --output ./tutorials/first-plugin`.");
        // The value replaces the default as a whole: README.md lands directly in this directory,
        // with no subdirectory added for the tutorial's name.
        dir = args[i + 1];
    }
    // On failure the message inside already names the unknown tutorial or the path concerned; the
    // block below adds the command's context and a hint.
    auto written = generate_tutorial(name, dir);
    if (!written)
        return error_block("failed to generate tutorial '" + name + "': " + written.error().message(),
                           "Check whether the output directory is writable, then retry.");
    // The output is put together first and written in one go, so nothing is printed until the file
    // is in place.
    std::string out = "Generated tutorial '" + name + "':\n";
    for (const auto& path : *written) out += "  " + support::display_path(path) + "\n";
    std::cout << out << std::flush;
    return 0;
}

}  // namespace kq::docs
