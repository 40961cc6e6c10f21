// RemotePlugin and RemoteVersion in the marketplace's JSON answers.
#pragma once

#include "json_records.hpp"
#include "marketplace_json.hpp"
#include "remote.hpp"

namespace kq::registry::json_records {

// Ties JSON keys to RemotePlugin members for json_records::read. The five Required keys fill plain
// members; of the Optional ones, three fill std::optional members and marketplace a struct whose
// own fields may be missing. A new member needs a row here to be read from an answer.
template <>
struct RecordSpec<remote::RemotePlugin> {
    static constexpr std::string_view name = "RemotePlugin";
    static const std::vector<Field<remote::RemotePlugin>>& fields() {
        using P = remote::RemotePlugin;
        // Built on the first call and shared afterwards, so the returned reference stays valid.
        static const std::vector<Field<P>> f = {
            field<&P::id>("id", Required),
            field<&P::name>("name", Required),
            field<&P::version>("version", Required),
            field<&P::description>("description", Required),
            field<&P::author>("author", Required),
            field<&P::plugin_type>("plugin_type", Optional),
            field<&P::download_url>("download_url", Optional),
            field<&P::price>("price", Optional),
            field<&P::marketplace>("marketplace", Optional),
        };
        return f;
    }
};

// Only version is Required; format_remote_info prints "-" for a missing changelog or published_at.
template <>
struct RecordSpec<remote::RemoteVersion> {
    static constexpr std::string_view name = "RemoteVersion";
    static const std::vector<Field<remote::RemoteVersion>>& fields() {
        using V = remote::RemoteVersion;
        static const std::vector<Field<V>> f = {
            field<&V::version>("version", Required),
            field<&V::changelog>("changelog", Optional),
            field<&V::published_at>("published_at", Optional),
            field<&V::download_url>("download_url", Optional),
        };
        return f;
    }
};

}  // namespace kq::registry::json_records
