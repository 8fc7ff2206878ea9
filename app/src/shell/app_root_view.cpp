// The interface has no code of its own; this file gives its signal a home for the meta-object
// compiler.
#include "shell/app_root_view.h"
