// Names that mkstemp and mkdtemp make: a prefix and, in place of the
// template's "XXXXXX", six letters or digits.
#pragma once
#include <string>

namespace platform {

// The template of such a name, for mkstemp or mkdtemp.
std::string UniqueNameTemplate(const std::string& prefix);

// Whether name is one of them made from this prefix.
bool IsUniqueName(const std::string& name, const std::string& prefix);

}  // namespace platform
