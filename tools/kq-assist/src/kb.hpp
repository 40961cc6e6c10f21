// The knowledge base: a SQLite full-text index (FTS5) of documentation and
// source files that the ask and generate commands search for context.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "provider.hpp"
#include "support/error.hpp"

namespace kq::assist {

struct SearchResult {
    std::string path;
    std::string content;
    double rank = 0.0;
};

struct KbStats {
    int64_t documents = 0;
    uint64_t total_size = 0;  // characters of the stored texts
};

class KnowledgeBase {
public:
    KnowledgeBase(KnowledgeBase&&) noexcept;
    KnowledgeBase& operator=(KnowledgeBase&&) noexcept;
    ~KnowledgeBase();

    // Opens (creating the file, its missing parent directories and the tables).
    static support::Result<KnowledgeBase> open(const std::filesystem::path& path);

    // Adds one file, or replaces its earlier copy, in one transaction.
    support::Status index_file(const std::filesystem::path& path);
    // Indexes every .md, .toml and .rs file below `dir` (dot-directories passed
    // over), adding one to `counter` per file. The first error ends the walk.
    support::Status walk_and_index(const std::filesystem::path& dir, uint64_t& counter);
    // FTS5 query with the caller's text as the match expression, best first.
    support::Result<std::vector<SearchResult>> search(std::string_view query, int64_t limit);
    // Document count and total text length, for the status command.
    support::Result<KbStats> stats();

private:
    struct Impl;
    explicit KnowledgeBase(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The ask and generate commands' context: at most three hits for `query`;
// a knowledge base that cannot be opened or searched gives none.
std::vector<DocHit> search_knowledge_base(const std::filesystem::path& db_path, std::string_view query);

}  // namespace kq::assist
