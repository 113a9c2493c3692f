// tamsel-screen: shows one phone screen in a window, fed by the main program
// on standard input; reports the user's input on standard output.
// Usage: tamsel-screen [display name]
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#define SDL_MAIN_HANDLED
#include <SDL2/SDL.h>

extern "C" {
#include <libavutil/log.h>
}

#include "av_session.h"
#include "main_queue.h"
#include "screen_view.h"
#include "sdl_screen.h"
#include "viewer_app.h"
#include "wire.h"

namespace {

double uptime() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::optional<std::string> clipboardText() {
    if (!SDL_HasClipboardText()) return std::nullopt;
    char* text = SDL_GetClipboardText();
    if (!text) return std::nullopt;
    std::string copy(text);
    SDL_free(text);
    if (copy.empty()) return std::nullopt;
    return copy;
}

void sendEvent(const nlohmann::json& event) {
    ViewerWire::send(event);
}

}  // namespace

int main(int argc, char** argv) {
    // A write to a closed standard output fails instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    av_log_set_level(AV_LOG_ERROR);
    SDL_SetMainReady();
    // The name is only ever a title; no toolkit sees the arguments.
    std::string deviceName = argc > 1 ? argv[1] : viewer_app::defaultName;

    auto screen = sdl_screen::Screen::open();
    if (!screen) {
        std::fprintf(stderr, "tamsel-screen: %s\n", screen.error().text.c_str());
        return 1;
    }
    main_queue::MainQueue queue(&sdl_screen::Screen::wake);
    auto size = viewer_app::initialSize;
    screen_view::ScreenView view(sendEvent, clipboardText, size.width, size.height);
    viewer_app::ViewerApp app(deviceName, **screen, view, queue, sendEvent, uptime);
    (*screen)->bind(app, view);
    app.didFinishLaunching();

    ViewerWire::Reader reader(STDIN_FILENO);
    std::thread readerThread([&] { app.receive(reader, av_session::factory()); });

    (*screen)->run(queue);
    app.willTerminate();

    // Shutdown order: the reader stops reading (a blocked read gives up) and
    // is joined, which also ends the decoder and its session thread; the work
    // it posted is dropped with the queue; the window goes last.
    reader.stop();
    readerThread.join();
    return 0;
}
