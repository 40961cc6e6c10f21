// The lines that the tools' plugin reports share: a manifest's dependencies,
// produced and consumed events (each listed by name, in byte order) and the
// summary count line.
#pragma once

#include <string>

#include "kernel/manifest/manifest.hpp"

namespace kq {

// The contexts in the manifest's order, joined with ", " ("editor, game").
std::string join_contexts(const std::vector<PluginContext>& contexts);

// "  Dependencies (N):" with "    - name requirement" lines (when any),
// "  Events produced (N):" / "  Events consumed (N):" with "    - name (vV)"
// lines (when any), then "  Summary: P produced, C consumed, D dependencies".
// Every line ends with a line feed.
std::string format_manifest_relations(const PluginManifest& manifest);

}  // namespace kq
