// The four-column plugin table (NAME, VERSION, DESCRIPTION, AUTHOR) of the
// local search, the remote search and the catalog.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kq::registry::table {

using Row = std::array<std::string_view, 4>;

// "No plugins found." (no line feed) for no rows. Otherwise a header line,
// a line of dashes and one line per row, each line the four cells joined by
// two spaces and ended by a line feed. A column is as wide as the longest of
// its header and cells, counted in bytes (a description counted at most
// `description_cap` bytes long); cells are padded on the right with spaces
// counted in characters, the last one too. Cells are never cut here.
std::string format(const std::vector<Row>& rows, std::optional<std::size_t> description_cap = std::nullopt);

}  // namespace kq::registry::table
