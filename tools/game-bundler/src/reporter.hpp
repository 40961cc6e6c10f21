// The bundler's dry-run plan and its final report (standard output).
#pragma once

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

#include "packager.hpp"

namespace kq::bundler {

// "1023 B", "1 KB" (rounded down), "1.0 MB" (one decimal); "unknown" when absent.
std::string size_text(std::optional<uint64_t> bytes);

void print_plan(const OberquillBundler& settings, std::ostream& out = std::cout);
// The archive's size is read from the file system as the report is printed.
void print_result(const BundleResult& result, std::ostream& out = std::cout);

}  // namespace kq::bundler
