// The strict readers of a request's params, each as the method that owns it
// reads them. An object whose text repeated a member must be refused by all.
#pragma once

#include <cstdlib>

#include "base/jsonio.h"
#include "base/model.h"
#include "base/record.h"
#include "hdc/records.h"

namespace fuzz {

inline void read_params(const nlohmann::json& params) {
    bool accepted = false;
    auto note = [&](bool read) { accepted = accepted || read; };
    note(hdc::parse<hdc::Target>(params).has_value());
    note(hdc::parse<hdc::LocalPath>(params).has_value());
    note(hdc::parse<hdc::Application>(params).has_value());
    if (auto action = hdc::parse<hdc::Action>(params)) {
        note(true);
        if (hdc::value_kind(*action).empty()) std::abort();
    }
    note(model::transfer_from_json(params).has_value());
    using record::Shape;
    if (auto id = record::members(params, {"id"}, Shape::object_or_array)) {
        note(true);
        (void)record::u64(*(*id)[0]);
        (void)record::string(*(*id)[0]);
    }
    if (auto folder = record::members(params, {"storage", "parent", "offset"},
                                      Shape::object_or_array)) {
        note(true);
        (void)record::u32(*(*folder)[0]);
        (void)record::u64(*(*folder)[2]);
    }
    if (auto folder =
            record::members(params, {"storage", "parent", "name"}, Shape::object_or_array)) {
        note(true);
        (void)record::string(*(*folder)[2]);
    }
    if (auto id = record::member(params, "id")) {
        note(true);
        (void)record::u64(**id);
    }
    if (accepted && params.is_object() && params.contains(jsonio::kRepeated)) std::abort();
}

}  // namespace fuzz
