// Stands in front of the system's <nlohmann/json.hpp> (this folder comes
// first on the include path of every target that links
// nlohmann_json::nlohmann_json): includes it, then declares the library's
// parser, lexer, DOM builders and serializer for nlohmann::json as
// instantiated elsewhere. They are instantiated once, in json_instances.cc,
// instead of in every source that parses or dumps JSON: under the
// sanitizers their code is compiled, at several seconds a batch, in each
// compiler run that uses them. The code is the library's own either way.
#pragma once

#include_next <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace tarnwick::json_instances {

// The inputs that the sources parse from: std::string (and references to
// one), and std::string_view, C strings and string literals.
using StringInput = decltype(nlohmann::detail::input_adapter(std::declval<const std::string&>()));
using PointerInput = decltype(nlohmann::detail::input_adapter(std::declval<const char*>()));

}  // namespace tarnwick::json_instances

extern template class nlohmann::detail::lexer<nlohmann::json, tarnwick::json_instances::StringInput>;
extern template class nlohmann::detail::lexer<nlohmann::json, tarnwick::json_instances::PointerInput>;
extern template class nlohmann::detail::parser<nlohmann::json, tarnwick::json_instances::StringInput>;
extern template class nlohmann::detail::parser<nlohmann::json, tarnwick::json_instances::PointerInput>;
extern template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
extern template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;
extern template class nlohmann::detail::serializer<nlohmann::json>;
