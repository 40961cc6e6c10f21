// Where the files of an output directory land - a packed game, a bundle -
// and the entries of the zip archive made of it, checked before anything is
// written: two that would land on one path are refused, naming both. Also
// the size rule for the WebAssembly modules such an output carries.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace support {

// A path below a directory (components joined with "/", the bytes as the
// file system has them) for a message: each byte that is not UTF-8 shown as
// \xNN, so that two names the archive would merge still read differently.
std::string shown_path(std::string_view raw);

// The name a path below a directory gets in an archive: each component
// converted to UTF-8, with U+FFFD for what is not.
std::string archive_path(std::string_view raw);

// Refuses a module larger than the programs that load modules take
// (kModuleReadLimit): "the module <path> is too large (N bytes; the limit is
// L bytes)". A module whose size cannot be read passes (its copy reports why).
Status check_module_size(const std::filesystem::path& module);

// What an output directory will hold once a run has copied its files in:
// what is there already and what the run adds, each path below the
// directory as the file system spells it.
class LandingPlan {
public:
    // `dir` is the output directory as messages show it, `dir_word` what
    // they call it ("game directory"), `run_word` what they call the run
    // ("this pack").
    LandingPlan(std::filesystem::path dir, std::string dir_word, std::string run_word);

    // Everything the directory holds already (a directory by its own type,
    // links not followed into); nothing when it does not exist. A listing
    // that fails gives the system's error.
    Status add_existing();
    // A file the run copies to `raw` below the directory, from `from` (as
    // messages name it). A second file of the run on one path is refused:
    // "<from> and <from> would both be copied to <path>".
    Status add_file(const std::string& raw, const std::string& from);
    // A tree the run copies to `raw` below the directory: that directory and
    // everything below `source` (links not followed into; a link is copied
    // as the file it names).
    Status add_tree(const std::filesystem::path& source, const std::string& raw);

    // Refuses a path that would be a file on one side and a directory on
    // the other (a directory already there where the run copies a file, or
    // the other way round).
    Status check_directory() const;
    // Refuses two entries of the archive `zip` whose names (`prefix`, "/"
    // and the archive path) come out the same - names that differ only in
    // bytes that are not UTF-8 - and a file whose name is also a directory's.
    // With `directory_entries` every directory has an entry of its own
    // (empty ones too), so two directories of one name are refused as well;
    // without, the directories are those above the files.
    Status check_archive(std::string_view prefix, const std::filesystem::path& zip, bool directory_entries) const;

private:
    // Every file the directory will hold: what is there and what the run adds.
    std::set<std::string> all_files() const;

    std::filesystem::path dir_;
    std::string dir_word_, run_word_;
    std::set<std::string> existing_files_;
    std::map<std::string, std::string> new_files_;  // by path, where each comes from
    std::map<std::string, bool> directories_;        // by path, whether it is there already
};

}  // namespace support
