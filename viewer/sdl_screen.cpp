#include "sdl_screen.h"

#include <cmath>
#include <cstdio>
#include <numbers>

#include <SDL2/SDL.h>
#include <SDL2/SDL_ttf.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "frame_convert.h"

namespace sdl_screen {

namespace {

using Clock = std::chrono::steady_clock;

Uint32 wakeEvent() {
    static const Uint32 type = SDL_RegisterEvents(1);
    return type;
}

// CJK-capable fonts from Debian's packages, the first one found is used.
constexpr const char* fontPaths[] = {
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
};
constexpr const char* boldFontPaths[] = {
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
};

template <std::size_t N>
TTF_Font* openFont(const char* const (&paths)[N], int size) {
    for (const char* path : paths) {
        if (TTF_Font* font = TTF_OpenFont(path, size)) return font;
    }
    return nullptr;
}

constexpr int dialogWidth = 260;
constexpr int buttonWidth = 72;
constexpr int buttonHeight = 26;

SDL_Rect dialogRect(int windowWidth, int windowHeight, int height) {
    int width = std::min(dialogWidth, windowWidth - 20);
    return SDL_Rect{(windowWidth - width) / 2, std::max(10, (windowHeight - height) / 3), width,
                    height};
}

}  // namespace

struct Screen::Text {
    SDL_Texture* texture;
    int width;
    int height;
};

std::expected<std::unique_ptr<Screen>, viewer::Error> Screen::open() {
    auto fail = [](const char* what) {
        return std::unexpected(viewer::Error{viewer::Error::Kind::unsupported,
                                             std::string(what) + ": " + SDL_GetError()});
    };
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    SDL_SetHint(SDL_HINT_RENDER_VSYNC, "0");
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return fail("SDL_Init");
    std::unique_ptr<Screen> screen(new Screen());
    auto size = viewer_app::initialSize;
    screen->window_ = SDL_CreateWindow("", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                       static_cast<int>(size.width), static_cast<int>(size.height),
                                       SDL_WINDOW_RESIZABLE);
    if (!screen->window_) return fail("SDL_CreateWindow");
    SDL_SetWindowMinimumSize(screen->window_, static_cast<int>(viewer_app::minimumSize.width),
                             static_cast<int>(viewer_app::minimumSize.height));
    screen->renderer_ = SDL_CreateRenderer(screen->window_, -1, 0);
    if (!screen->renderer_)
        screen->renderer_ = SDL_CreateRenderer(screen->window_, -1, SDL_RENDERER_SOFTWARE);
    if (!screen->renderer_) return fail("SDL_CreateRenderer");
    SDL_SetRenderDrawBlendMode(screen->renderer_, SDL_BLENDMODE_BLEND);
    if (TTF_Init() == 0) {
        screen->font_ = openFont(fontPaths, 13);
        screen->boldFont_ = openFont(boldFontPaths, 14);
    }
    if (!screen->font_)
        std::fprintf(stderr, "tamsel-screen: no font for texts: %s\n", SDL_GetError());
    wakeEvent();
    SDL_StartTextInput();
    return screen;
}

Screen::~Screen() {
    if (picture_) SDL_DestroyTexture(picture_);
    if (font_) TTF_CloseFont(font_);
    if (boldFont_) TTF_CloseFont(boldFont_);
    if (TTF_WasInit()) TTF_Quit();
    if (renderer_) SDL_DestroyRenderer(renderer_);
    if (window_) SDL_DestroyWindow(window_);
    SDL_Quit();
}

void Screen::bind(viewer_app::ViewerApp& app, screen_view::ScreenView& view) {
    app_ = &app;
    view_ = &view;
}

void Screen::wake() {
    SDL_Event event{};
    event.type = wakeEvent();
    SDL_PushEvent(&event);
}

void Screen::run(main_queue::MainQueue& queue) {
    while (running_) {
        // Animate the spinner while loading; otherwise sleep until an event or
        // the wheel's pending release.
        int timeout = loadingLabel_ && !dialog_ ? 50 : -1;
        if (auto end = view_->wheelEnd()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*end - Clock::now()).count();
            int wait = static_cast<int>(std::max<long long>(left, 0));
            timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }
        SDL_Event event;
        if (SDL_WaitEventTimeout(&event, timeout)) {
            handle(event);
            while (running_ && SDL_PollEvent(&event)) handle(event);
        }
        if (!running_) break;
        queue.drain();
        view_->tick(Clock::now());
        if (loadingLabel_) dirty_ = true;
        if (dirty_ && running_) render();
    }
}

void Screen::handle(const SDL_Event& event) {
    switch (event.type) {
        case SDL_QUIT:
            app_->windowWillClose();
            break;
        case SDL_WINDOWEVENT:
            switch (event.window.event) {
                case SDL_WINDOWEVENT_CLOSE:
                    app_->windowWillClose();
                    break;
                case SDL_WINDOWEVENT_FOCUS_LOST:
                    app_->windowDidResignKey();
                    break;
                case SDL_WINDOWEVENT_SIZE_CHANGED:
                    view_->setBounds(event.window.data1, event.window.data2);
                    dirty_ = true;
                    break;
                case SDL_WINDOWEVENT_EXPOSED:
                    dirty_ = true;
                    break;
                default:
                    break;
            }
            break;
        case SDL_MOUSEBUTTONDOWN:
            if (dialog_) break;
            if (event.button.button == SDL_BUTTON_LEFT)
                view_->mouseDown(event.button.x, event.button.y);
            break;
        case SDL_MOUSEBUTTONUP:
            if (dialog_) {
                if (event.button.button == SDL_BUTTON_LEFT &&
                    dialogButtonHit(event.button.x, event.button.y)) {
                    dialog_.reset();
                    app_->windowWillClose();
                }
                break;
            }
            if (event.button.button == SDL_BUTTON_LEFT)
                view_->mouseUp(event.button.x, event.button.y);
            else if (event.button.button == SDL_BUTTON_RIGHT)
                view_->rightMouseUp();
            else if (event.button.button == SDL_BUTTON_MIDDLE)
                view_->otherMouseUp(2);
            else
                view_->otherMouseUp(event.button.button - 1);  // the side buttons map to 3 and 4
            break;
        case SDL_MOUSEMOTION:
            if (!dialog_ && (event.motion.state & SDL_BUTTON_LMASK))
                view_->mouseDragged(event.motion.x, event.motion.y);
            break;
        case SDL_MOUSEWHEEL: {
            if (dialog_) break;
            double sign = event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1 : 1;
            // A wheel's notches come as whole steps; anything finer is a touch surface.
            bool precise = event.wheel.preciseX != std::floor(event.wheel.preciseX) ||
                           event.wheel.preciseY != std::floor(event.wheel.preciseY);
            view_->scrollWheel(event.wheel.mouseX, event.wheel.mouseY, -sign * event.wheel.preciseX,
                               sign * event.wheel.preciseY, precise, Clock::now());
            break;
        }
        case SDL_KEYDOWN:
            handleKey(event);
            break;
        case SDL_TEXTINPUT:
            if (dialog_) break;
            view_->keyDown(
                screen_view::KeyPress{screen_view::KeyCode::other, false, "", event.text.text});
            break;
        default:
            break;
    }
}

void Screen::handleKey(const SDL_Event& event) {
    using screen_view::KeyCode;
    SDL_Keycode sym = event.key.keysym.sym;
    Uint16 mod = event.key.keysym.mod;
    bool command = mod & KMOD_CTRL;
    if (dialog_) {
        if (sym == SDLK_RETURN || sym == SDLK_KP_ENTER || sym == SDLK_ESCAPE || sym == SDLK_SPACE) {
            dialog_.reset();
            app_->windowWillClose();
        }
        return;
    }
    if (command && !(mod & (KMOD_SHIFT | KMOD_ALT))) {
        // The window's menu shortcuts.
        if (sym == SDLK_w) return app_->windowWillClose();
        if (sym == SDLK_f) {
            SDL_SetWindowFullscreen(window_, isFullScreen() ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
            return;
        }
        if (sym == SDLK_r) return app_->toggleControl();
    }
    KeyCode code = KeyCode::other;
    switch (sym) {
        case SDLK_ESCAPE:
            code = KeyCode::escape;
            break;
        case SDLK_RETURN:
            code = KeyCode::returnKey;
            break;
        case SDLK_BACKSPACE:
            code = KeyCode::backspace;
            break;
        case SDLK_DELETE:
            code = KeyCode::forwardDelete;
            break;
        case SDLK_TAB:
            code = KeyCode::tab;
            break;
        case SDLK_LEFT:
            code = KeyCode::left;
            break;
        case SDLK_RIGHT:
            code = KeyCode::right;
            break;
        case SDLK_DOWN:
            code = KeyCode::down;
            break;
        case SDLK_UP:
            code = KeyCode::up;
            break;
        case SDLK_HOME:
            code = KeyCode::home;
            break;
        default:
            break;
    }
    if (command) {
        std::string ignoringModifiers;
        if (sym >= SDLK_a && sym <= SDLK_z)
            ignoringModifiers = static_cast<char>((mod & KMOD_SHIFT) ? sym - 32 : sym);
        view_->keyDown(screen_view::KeyPress{code, true, ignoringModifiers, ""});
    } else if (code != KeyCode::other) {
        view_->keyDown(screen_view::KeyPress{code, false, "", ""});
    }
    // Other keys type their characters through SDL_TEXTINPUT.
}

void Screen::setTitle(const std::string& title) {
    SDL_SetWindowTitle(window_, title.c_str());
}

void Screen::setLoadingLabel(const std::string& text) {
    loadingLabel_ = text;
    dirty_ = true;
}

void Screen::hideLoading() {
    loadingLabel_.reset();
    dirty_ = true;
}

bool Screen::show(const viewer::Picture& picture, const screen_view::Rect&) {
    const AVFrame* frame = picture.frame.get();
    if (!frame || !frame_convert::drawable(frame->format)) {
        std::fprintf(stderr, "tamsel-screen: picture in a format the window cannot show\n");
        return false;
    }
    // The matrix is fixed when a texture is made: a new one for a new size or
    // a new range or colour space.
    SDL_YUV_CONVERSION_MODE mode = frame->color_range == AVCOL_RANGE_JPEG ? SDL_YUV_CONVERSION_JPEG
                                   : frame->colorspace == AVCOL_SPC_BT709 ? SDL_YUV_CONVERSION_BT709
                                                                          : SDL_YUV_CONVERSION_BT601;
    if (!picture_ || pictureWidth_ != picture.width || pictureHeight_ != picture.height ||
        yuvMode_ != static_cast<int>(mode)) {
        if (picture_) SDL_DestroyTexture(picture_);
        SDL_SetYUVConversionMode(mode);
        yuvMode_ = static_cast<int>(mode);
        picture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_IYUV, SDL_TEXTUREACCESS_STREAMING,
                                     picture.width, picture.height);
        pictureWidth_ = picture.width;
        pictureHeight_ = picture.height;
        if (!picture_) {
            std::fprintf(stderr, "tamsel-screen: no texture for the picture: %s\n", SDL_GetError());
            return false;
        }
        SDL_SetTextureScaleMode(picture_, SDL_ScaleModeLinear);
    }
    if (SDL_UpdateYUVTexture(picture_, nullptr, frame->data[0], frame->linesize[0], frame->data[1],
                             frame->linesize[1], frame->data[2], frame->linesize[2]) != 0) {
        std::fprintf(stderr, "tamsel-screen: picture not drawn: %s\n", SDL_GetError());
        return false;
    }
    hasPicture_ = true;
    render();
    return true;
}

void Screen::render() {
    dirty_ = false;
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    SDL_RenderClear(renderer_);
    int width = 0, height = 0;
    SDL_GetRendererOutputSize(renderer_, &width, &height);
    if (hasPicture_ && picture_) {
        auto r = view_->pictureRect();
        SDL_FRect where{static_cast<float>(r.x), static_cast<float>(r.y),
                        static_cast<float>(r.width), static_cast<float>(r.height)};
        SDL_RenderCopyF(renderer_, picture_, nullptr, &where);
    }
    if (loadingLabel_) {
        auto label = text(*loadingLabel_, font_, width - 40, 150);
        int labelHeight = label ? label->height : 0;
        int top = (height - (32 + 16 + labelHeight)) / 2;
        drawSpinner(width / 2, top + 16);
        if (label) {
            SDL_Rect where{(width - label->width) / 2, top + 32 + 16, label->width, label->height};
            SDL_RenderCopy(renderer_, label->texture, nullptr, &where);
            SDL_DestroyTexture(label->texture);
        }
    }
    if (dialog_) drawDialog();
    SDL_RenderPresent(renderer_);
}

void Screen::drawSpinner(int centerX, int centerY) {
    constexpr int spokes = 12;
    auto elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
    int lead = static_cast<int>(elapsed * spokes) % spokes;
    for (int i = 0; i < spokes; ++i) {
        double angle = 2 * std::numbers::pi * i / spokes;
        int fade = (lead - i + spokes) % spokes;
        auto alpha = static_cast<Uint8>(255 - fade * 18);
        SDL_SetRenderDrawColor(renderer_, 200, 200, 200, alpha);
        for (int w = -1; w <= 1; ++w) {
            double nx = -std::sin(angle) * w * 0.5, ny = std::cos(angle) * w * 0.5;
            SDL_RenderDrawLineF(renderer_, static_cast<float>(centerX + std::cos(angle) * 8 + nx),
                                static_cast<float>(centerY + std::sin(angle) * 8 + ny),
                                static_cast<float>(centerX + std::cos(angle) * 15 + nx),
                                static_cast<float>(centerY + std::sin(angle) * 15 + ny));
        }
    }
}

std::optional<Screen::Text> Screen::text(const std::string& content, TTF_Font* font, int wrapWidth,
                                         unsigned char grey) {
    if (!font || content.empty()) return std::nullopt;
    SDL_Color colour{grey, grey, grey, 255};
    SDL_Surface* surface = TTF_RenderUTF8_Blended_Wrapped(
        font, content.c_str(), colour, static_cast<Uint32>(std::max(wrapWidth, 40)));
    if (!surface) return std::nullopt;
    SDL_Texture* texture = SDL_CreateTextureFromSurface(renderer_, surface);
    Text result{texture, surface->w, surface->h};
    SDL_FreeSurface(surface);
    if (!texture) return std::nullopt;
    return result;
}

void Screen::drawDialog() {
    int width = 0, height = 0;
    SDL_GetRendererOutputSize(renderer_, &width, &height);
    int inner = std::min(dialogWidth, width - 20) - 32;
    auto title = text(dialog_->message, boldFont_ ? boldFont_ : font_, inner, 240);
    auto body = text(dialog_->informative, font_, inner, 200);
    int contentHeight =
        20 + (title ? title->height : 0) + 8 + (body ? body->height : 0) + 16 + buttonHeight + 16;
    SDL_Rect panel = dialogRect(width, height, contentHeight);
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 140);
    SDL_RenderFillRect(renderer_, nullptr);
    SDL_SetRenderDrawColor(renderer_, 44, 44, 46, 255);
    SDL_RenderFillRect(renderer_, &panel);
    int y = panel.y + 20;
    for (auto* part : {&title, &body}) {
        if (!*part) continue;
        SDL_Rect where{panel.x + (panel.w - (*part)->width) / 2, y, (*part)->width,
                       (*part)->height};
        SDL_RenderCopy(renderer_, (*part)->texture, nullptr, &where);
        SDL_DestroyTexture((*part)->texture);
        y += (*part)->height + 8;
    }
    SDL_Rect button{panel.x + (panel.w - buttonWidth) / 2, panel.y + panel.h - 16 - buttonHeight,
                    buttonWidth, buttonHeight};
    SDL_SetRenderDrawColor(renderer_, 10, 132, 255, 255);
    SDL_RenderFillRect(renderer_, &button);
    if (auto ok = text("好", font_, buttonWidth, 255)) {
        SDL_Rect where{button.x + (button.w - ok->width) / 2,
                       button.y + (button.h - ok->height) / 2, ok->width, ok->height};
        SDL_RenderCopy(renderer_, ok->texture, nullptr, &where);
        SDL_DestroyTexture(ok->texture);
    }
    buttonX_ = button.x;
    buttonY_ = button.y;
    buttonWidth_ = button.w;
    buttonHeight_ = button.h;
}

bool Screen::dialogButtonHit(int x, int y) const {
    return x >= buttonX_ && x < buttonX_ + buttonWidth_ && y >= buttonY_ &&
           y < buttonY_ + buttonHeight_;
}

bool Screen::isFullScreen() const {
    return SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN;
}

std::optional<viewer_app::Size> Screen::visibleFrame() const {
    int display = SDL_GetWindowDisplayIndex(window_);
    SDL_Rect usable;
    if (display < 0 || SDL_GetDisplayUsableBounds(display, &usable) != 0) return std::nullopt;
    return viewer_app::Size{static_cast<double>(usable.w), static_cast<double>(usable.h)};
}

void Screen::setContentSize(viewer_app::Size size) {
    SDL_SetWindowSize(window_, static_cast<int>(std::lround(size.width)),
                      static_cast<int>(std::lround(size.height)));
    dirty_ = true;
}

void Screen::center() {
    SDL_SetWindowPosition(window_, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
}

void Screen::focus() {
    SDL_RaiseWindow(window_);
    SDL_SetWindowInputFocus(window_);
}

void Screen::showError(const std::string& message, const std::string& informative) {
    dialog_ = Dialog{message, informative};
    dirty_ = true;
}

void Screen::terminate() {
    running_ = false;
}

}  // namespace sdl_screen
