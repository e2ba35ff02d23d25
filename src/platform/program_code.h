#pragma once
// The code a program runs besides its own: the libraries the system loads into it.
//  - restrict_library_search: call first thing in main. Windows: every DLL loaded later at run
//    time comes from System32 only (SetDefaultDllDirectories), never from the program's folder
//    or the working directory; the program imports only known DLLs, which the system takes
//    from System32 before any of its code runs. Linux: nothing to do (the dynamic loader never
//    looks in the program's folder or the working directory).
//  - loaded_by_program: whether a file written at path would be taken as part of the program
//    when it starts next. Windows: a name ending in ".dll" or ".exe" (any case, trailing dots
//    and blanks dropped) in the program's own folder, compared as resolved_path resolves it,
//    where a program looks for a DLL before System32 and the system for a program by its bare
//    name; an existing file at path is taken where it resolves to. Linux: never.
#include <string>

namespace qvk::platform {

void restrict_library_search();

bool loaded_by_program(const std::string& path);

}  // namespace qvk::platform
