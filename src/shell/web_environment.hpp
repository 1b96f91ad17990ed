#pragma once
// The environment GTK and WebKit read at their start, set before any thread exists and before
// GTK reads its options. Header only: the shell benchmark's floor that shows the page starts
// with the same. Values the user set are kept.
#include <glib.h>

namespace veydra::shell {

inline void set_up_web_environment() {
    // GTK would otherwise set up OpenGL when it opens the display, mapping Mesa and its
    // compiler (LLVM, some 25 MiB) into a program that never draws with it.
    g_setenv("GDK_GL", "disable", FALSE);
    // The web view renders in software: its frames reach the window through shared memory,
    // without the buffers the DMA-BUF path sets up for a GPU.
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    // The page's scripts run briefly at each status: the script engine's optimising compiler
    // would cost the web process memory without making them measurably faster.
    g_setenv("JSC_useDFGJIT", "0", FALSE);
}

}  // namespace veydra::shell
