// quvela-desktop's program: the window `main` around the embedded page on
// the app's own URI scheme, the bridge the page talks to, the control
// plane's launch in the setup step and its stop at exit.
#pragma once

namespace quvela::desktop {

// Runs the application; returns the exit code of its event loop.
int run(int argc, char** argv);

}  // namespace quvela::desktop
