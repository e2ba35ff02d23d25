#pragma once
// Paths as the system spells them: how a name joins a folder, the folder part of a path, which
// names the system takes as plain names, and how it compares file names. Paths are UTF-8 texts.
#include <string>
#include <string_view>

namespace qvk::platform {

// name in the folder dir, the system's separator between them (Linux "/", Windows "\"). None is
// added when dir is empty or already ends in a separator (on Windows also when dir is a bare
// drive such as "C:").
std::string join_path(std::string_view dir, std::string_view name);

// The folder part of path, up to and including its last separator (Windows: "\" or "/", or a
// bare drive such as "D:" at its start); empty when it has none.
std::string_view folder_of(std::string_view path);

// name in the folder that holds path.
std::string path_beside(std::string_view path, std::string_view name);

// Whether the system takes one component of a relative path as a plain file or folder of that
// name. Linux: always. Windows: not when it is a reserved device name (CON, PRN, AUX, NUL, COM0
// to COM9, LPT0 to LPT9, COM and LPT with a superscript digit, CONIN$, CONOUT$; any case, with or
// without an extension, trailing blanks and dots ignored), holds one of < > : " | ? *, ends in
// "." or " " (which Windows drops), or holds a character that the ANSI code page's best-fit
// conversion turns into ASCII (U+FF3C into "\" under 1252), as a program reading its
// arguments in that code page would get it.
bool plain_name_component(std::string_view component);

// Whether two file names, or two paths from resolved_path, name the same thing as the system
// compares them. Linux: byte for byte. Windows: without regard to case, trailing dots and blanks
// dropped.
bool same_file_name(std::string_view a, std::string_view b);

}  // namespace qvk::platform
