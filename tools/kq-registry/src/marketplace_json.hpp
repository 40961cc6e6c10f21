// MarketplaceMetadata in its JSON form, inside the remote marketplace's
// records and the catalog's entries: "title", "description" and "price" are
// texts or null, "tags" and "screenshots" lists of texts; every key may be
// absent.
#pragma once

#include "json_records.hpp"
#include "registry.hpp"

namespace kq::registry::json_records {

template <>
struct RecordSpec<registry::MarketplaceMetadata> {
    static constexpr std::string_view name = "MarketplaceMetadata";
    static const std::vector<Field<registry::MarketplaceMetadata>>& fields() {
        using M = registry::MarketplaceMetadata;
        static const std::vector<Field<M>> f = {
            field<&M::title>("title", Optional),
            field<&M::description>("description", Optional),
            field<&M::tags>("tags", Optional),
            field<&M::price>("price", Optional),
            field<&M::screenshots>("screenshots", Optional),
        };
        return f;
    }
};

}  // namespace kq::registry::json_records
