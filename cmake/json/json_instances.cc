// The one instantiation of what cmake/json/nlohmann/json.hpp declares
// extern.
#include <nlohmann/json.hpp>

// Emits the member code of the JSON lexers, parsers and serializer once, so files that see the
// extern declarations link to it; dropping a line can leave undefined symbols.
template class nlohmann::detail::lexer<nlohmann::json, tarnwick::json_instances::StringInput>;
template class nlohmann::detail::lexer<nlohmann::json, tarnwick::json_instances::PointerInput>;
template class nlohmann::detail::parser<nlohmann::json, tarnwick::json_instances::StringInput>;
template class nlohmann::detail::parser<nlohmann::json, tarnwick::json_instances::PointerInput>;
template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
// Handles parse() calls that pass a callback, which may discard values.
template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;
// dump() writes through this class.
template class nlohmann::detail::serializer<nlohmann::json>;
