// The viewer's window on SDL2: one resizable window that draws the pictures,
// the loading indicator and the error dialog, and turns SDL's events into
// calls on the view and the shell. Main thread only, except wake().
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "error.h"
#include "main_queue.h"
#include "screen_view.h"
#include "viewer_app.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;
union SDL_Event;
typedef struct _TTF_Font TTF_Font;

namespace sdl_screen {

class Screen final : public viewer_app::Window {
  public:
    static std::expected<std::unique_ptr<Screen>, viewer::Error> open();
    ~Screen() override;

    // The objects whose methods the window's events call; set before run().
    void bind(viewer_app::ViewerApp& app, screen_view::ScreenView& view);
    // Runs the event loop until terminate(), draining the main queue.
    void run(main_queue::MainQueue& queue);
    // Wakes the event loop (any thread).
    static void wake();

    void setTitle(const std::string& title) override;
    void setLoadingLabel(const std::string& text) override;
    void hideLoading() override;
    bool show(const viewer::Picture& picture, const screen_view::Rect& where) override;
    bool isFullScreen() const override;
    std::optional<viewer_app::Size> visibleFrame() const override;
    void setContentSize(viewer_app::Size size) override;
    void center() override;
    void focus() override;
    void showError(const std::string& message, const std::string& informative) override;
    void terminate() override;

  private:
    struct Text;
    Screen() = default;
    void handle(const SDL_Event& event);
    void handleKey(const SDL_Event& event);
    void render();
    void drawSpinner(int centerX, int centerY);
    void drawDialog();
    std::optional<Text> text(const std::string& text, TTF_Font* font, int wrapWidth,
                             unsigned char grey);
    bool dialogButtonHit(int x, int y) const;

    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    SDL_Texture* picture_ = nullptr;
    int pictureWidth_ = 0;
    int pictureHeight_ = 0;
    int yuvMode_ = -1;  // SDL's YUV conversion mode the texture was made with
    TTF_Font* font_ = nullptr;
    TTF_Font* boldFont_ = nullptr;
    viewer_app::ViewerApp* app_ = nullptr;
    screen_view::ScreenView* view_ = nullptr;

    bool running_ = true;
    bool dirty_ = true;
    bool hasPicture_ = false;
    std::optional<std::string> loadingLabel_;  // none once hidden
    struct Dialog {
        std::string message;
        std::string informative;
    };
    std::optional<Dialog> dialog_;
    int buttonX_ = 0, buttonY_ = 0, buttonWidth_ = 0,
        buttonHeight_ = 0;  // the dialog's button as last drawn
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace sdl_screen
