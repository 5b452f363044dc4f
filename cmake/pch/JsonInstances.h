#pragma once

// The JSON library's parser and serializer are instantiated once, in the sv_pch library, instead
// of in every source that parses or renders a document: under the sanitizers their code is most of
// the object code of a source that only reads a few keys. This header is part of the precompiled
// headers of the libraries and tests, which all link sv_pch. Only whole class templates whose every
// member compiles for nlohmann::json are listed (iterators are not); the member templates they call
// follow them into the instantiating sources.

#include <nlohmann/json.hpp>

#include <string>

#define SV_JSON_INSTANCES(prefix)                                                                      \
    prefix template class nlohmann::detail::serializer<nlohmann::json>;                                \
    prefix template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;                       \
    prefix template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;              \
    prefix template class nlohmann::detail::lexer<nlohmann::json, SV_JSON_TEXT_INPUT>;                 \
    prefix template class nlohmann::detail::parser<nlohmann::json, SV_JSON_TEXT_INPUT>;                \
    prefix template class nlohmann::detail::lexer<nlohmann::json, SV_JSON_STRING_INPUT>;               \
    prefix template class nlohmann::detail::parser<nlohmann::json, SV_JSON_STRING_INPUT>;

// json::parse over a C string, and over a std::string (its iterators).
#define SV_JSON_TEXT_INPUT nlohmann::detail::iterator_input_adapter<const char*>
#define SV_JSON_STRING_INPUT nlohmann::detail::iterator_input_adapter<std::string::const_iterator>

SV_JSON_INSTANCES(extern)
