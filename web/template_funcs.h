// The functions that the configurator's templates may call besides the
// engine's built-ins. Their names are an interface with the template files
// and are spelled as the templates call them ("Plataform", "Uppder").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/timeutil.h"
#include "tmpl/template.h"

namespace qor::web {

// The 24 template functions, keyed by the name the templates use. None of
// them fails for arguments of the declared kinds; an argument of another
// kind is an execution error of the template. Every function may run on
// many request threads at once.
tmpl::FunctionMap TemplateFunctions();

// The operations behind some of the functions, for direct use and tests.

// Compact duration text of a millisecond count: "999ms", "1s", "1min",
// "1h", "2dias", "1mês", "2anos". ms is taken from signed integers and
// (truncated) floats; any other value gives "-1ms".
std::string SimpleTime(const tmpl::Value& ms);
// "1023bytes", "1.50KB", ... "PB".
std::string FileSize(int64_t n);
// "512.00bytes/s", "1.50KB/s", ... "PB/s".
std::string TransferRate(double r);
// The ancestors of path from the root down to the cleaned path itself:
// "/a/b" gives "/", "/a", "/a/b". A relative path gives its own prefixes
// ("a/b" gives "a", "a/b"; "../x" gives "..", "../x"); "" and "." give ".".
std::vector<std::string> SplitFilePath(std::string_view path);
// The last element of p; "." for ""; p itself when that element is a lone
// "/" or "\".
std::string PathBase(std::string_view p);

}  // namespace qor::web
