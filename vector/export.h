// Marks the names that other modules of the process bind to: they keep default visibility
// even when a module is compiled with hidden visibility, so the dynamic symbol table has them.
#pragma once

#define HALVEK_EXPORT __attribute__((visibility("default")))
