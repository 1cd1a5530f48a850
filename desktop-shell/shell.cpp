#include "shell.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "bridge.hpp"
#include "launch.hpp"
#include "scheme.hpp"
#include "site.hpp"
#include "window.hpp"

namespace quvela::desktop {
namespace {

[[noreturn]] void fatal(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

// The fixed description of the application, built once on its own thread.
struct AppContext {
    std::unique_ptr<Site> site;
    std::string page_uri;
};

AppContext build_context() {
    AppContext context;
    context.site = std::make_unique<Site>(site_files(), script_hashes());
    context.page_uri = app_prefix() + "index.html";
    return context;
}

// Builds the context on a thread with an 8 MiB stack.
AppContext build_context_on_thread() {
    struct Job {
        AppContext context;
        bool failed = false;
    } job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 8u << 20);
    pthread_t thread;
    auto body = [](void* data) -> void* {
        auto* job = static_cast<Job*>(data);
        try {
            job->context = build_context();
        } catch (...) {
            job->failed = true;
        }
        return nullptr;
    };
    if (pthread_create(&thread, &attributes, body, &job) != 0) fatal("unable to create thread with 8MiB stack");
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
    if (job.failed) {
        std::fprintf(stderr, "the generated application context failed during creation\n");
        std::_Exit(101);
    }
    return std::move(job.context);
}

struct Shell {
    AppContext context;
    Window window;
    BridgeTargets bridge;
    std::unique_ptr<ControlPlane> plane;
};

Shell* shell = nullptr;

gboolean quit_loop(gpointer) {
    if (gtk_main_level() > 0) gtk_main_quit();
    return G_SOURCE_REMOVE;
}

// Launches the control plane; a failure ends the application before the
// page is shown.
void setup() {
    LaunchResult result = start_control_plane();
    if (!result.plane) fatal("Failed to setup app: error encountered during setup hook: " + result.error);
    shell->plane = std::move(result.plane);
    shell->bridge.plane = shell->plane.get();
    gtk_widget_show_all(shell->window.window);
}

}  // namespace

int run(int argc, char** argv) {
    static Shell instance;
    shell = &instance;
    instance.context = build_context_on_thread();

    if (!gtk_init_check(&argc, &argv))
        fatal("error while building the Quvela desktop application: cannot open the display");
    g_set_prgname("quvela-desktop");
    g_set_application_name(std::string(PRODUCT_NAME).c_str());

    struct sigaction action {};
    action.sa_handler = request_termination;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGTERM, &action, nullptr) != 0) fatal("unable to install the SIGTERM handler");
    try {
        std::thread([] { run_termination_watcher([] { g_idle_add(quit_loop, nullptr); }); }).detach();
    } catch (const std::system_error& error) {
        fatal(std::string("unable to start the termination watcher: ") + error.what());
    }

    // The window exists (and its page begins to load) before the setup
    // step; both run on this thread, so the page's first bridge call is
    // answered after the launch.
    create_window(instance.window, *instance.context.site, instance.bridge, instance.context.page_uri);
    setup();
    gtk_main();

    // The final exit: closing the window or the watcher's request.
    if (instance.plane) instance.plane->stop();
    if (instance.window.window) gtk_widget_destroy(instance.window.window);
    return 0;
}

}  // namespace quvela::desktop
