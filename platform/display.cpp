// The in-memory desktop and the process's current display.
#include "platform/display.h"

#include <algorithm>
#include <climits>

namespace yonu::platform {

Rect intersect(Rect const& a, Rect const& b) {
    Rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
    if (r.empty()) return Rect{};
    return r;
}

namespace {

std::int64_t area(Rect const& r) { return r.empty() ? 0 : static_cast<std::int64_t>(r.width()) * r.height(); }

// Squared distance between two rectangles (0 when they touch or overlap).
std::int64_t distance2(Rect const& a, Rect const& b) {
    std::int64_t dx = 0, dy = 0;
    if (a.right <= b.left)
        dx = static_cast<std::int64_t>(b.left) - a.right + 1;
    else if (b.right <= a.left)
        dx = static_cast<std::int64_t>(a.left) - b.right + 1;
    if (a.bottom <= b.top)
        dy = static_cast<std::int64_t>(b.top) - a.bottom + 1;
    else if (b.bottom <= a.top)
        dy = static_cast<std::int64_t>(a.top) - b.bottom + 1;
    return dx * dx + dy * dy;
}

}  // namespace

DisplayModel::DisplayModel() = default;

MonitorId DisplayModel::add_monitor(Rect rect, Rect work, unsigned dpi, bool primary) {
    std::lock_guard<std::mutex> lock(mutex_);
    Monitor m;
    m.info.id = next_monitor_++;
    m.info.rect = rect;
    m.info.work = work;
    m.info.primary = primary || monitors_.empty();
    if (primary)
        for (auto& other : monitors_) other.info.primary = false;
    m.dpi = dpi;
    monitors_.push_back(m);
    return m.info.id;
}

void DisplayModel::set_monitor_dpi(MonitorId id, unsigned dpi) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& m : monitors_)
        if (m.info.id == id) m.dpi = dpi;
}

void DisplayModel::set_monitor_unreadable(MonitorId id, bool unreadable) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& m : monitors_)
        if (m.info.id == id) m.unreadable = unreadable;
}

void DisplayModel::set_system_work_area_unreadable(bool unreadable) {
    std::lock_guard<std::mutex> lock(mutex_);
    work_area_unreadable_ = unreadable;
}

void DisplayModel::set_screen_dpi(unsigned dpi) {
    std::lock_guard<std::mutex> lock(mutex_);
    screen_dpi_ = dpi;
}

WindowId DisplayModel::add_window(Window w) {
    std::lock_guard<std::mutex> lock(mutex_);
    WindowId id = next_window_++;
    if (w.normal.empty()) w.normal = w.rect;
    windows_[id] = std::move(w);
    z_order_.insert(z_order_.begin(), id);
    return id;
}

WindowId DisplayModel::add_window(Rect rect, std::string title) {
    Window w;
    w.rect = rect;
    w.title = std::move(title);
    return add_window(std::move(w));
}

void DisplayModel::destroy_window(WindowId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    windows_.erase(id);
    z_order_.erase(std::remove(z_order_.begin(), z_order_.end(), id), z_order_.end());
}

std::optional<DisplayModel::Window> DisplayModel::window(WindowId id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = windows_.find(id);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

void DisplayModel::set_window_state(WindowId id, ShowState s) {
    show_window(id, s == ShowState::Minimized   ? ShowCommand::Minimize
                    : s == ShowState::Maximized ? ShowCommand::Maximize
                                                : ShowCommand::Restore);
}

void DisplayModel::set_window_rect_unreadable(WindowId id, bool unreadable) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = windows_.find(id); it != windows_.end()) it->second.rect_unreadable = unreadable;
}

void DisplayModel::set_window_placement_unreadable(WindowId id, bool unreadable) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = windows_.find(id); it != windows_.end()) it->second.placement_unreadable = unreadable;
}

void DisplayModel::set_has_dpi_for_window(bool present) {
    std::lock_guard<std::mutex> lock(mutex_);
    has_dpi_for_window_ = present;
}
void DisplayModel::set_has_dpi_for_monitor(bool present) {
    std::lock_guard<std::mutex> lock(mutex_);
    has_dpi_for_monitor_ = present;
}
void DisplayModel::set_has_awareness_context_v2(bool present) {
    std::lock_guard<std::mutex> lock(mutex_);
    has_context_v2_ = present;
}
void DisplayModel::set_has_awareness_per_monitor(bool present) {
    std::lock_guard<std::mutex> lock(mutex_);
    has_per_monitor_ = present;
}
void DisplayModel::set_awareness_context_v2_result(AwarenessResult r) {
    std::lock_guard<std::mutex> lock(mutex_);
    context_v2_result_ = r;
}
void DisplayModel::set_awareness_per_monitor_result(bool ok) {
    std::lock_guard<std::mutex> lock(mutex_);
    per_monitor_result_ = ok;
}
std::string DisplayModel::awareness() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return awareness_;
}
int DisplayModel::set_pos_calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return set_pos_calls_;
}

std::vector<MonitorInfo> DisplayModel::monitors() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<MonitorInfo> out;
    for (auto const& m : monitors_) out.push_back(m.info);
    return out;
}

std::optional<MonitorInfo> DisplayModel::monitor_info(MonitorId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto const& m : monitors_)
        if (m.info.id == id) {
            if (m.unreadable) return std::nullopt;
            return m.info;
        }
    return std::nullopt;
}

MonitorId DisplayModel::nearest_monitor_locked(Rect const& r) const {
    MonitorId best = 0;
    std::int64_t best_area = 0;
    for (auto const& m : monitors_) {
        std::int64_t a = area(intersect(m.info.rect, r));
        if (a > best_area) {
            best_area = a;
            best = m.info.id;
        }
    }
    if (best) return best;
    std::int64_t best_d = INT64_MAX;
    for (auto const& m : monitors_) {
        std::int64_t d = distance2(m.info.rect, r);
        if (d < best_d) {
            best_d = d;
            best = m.info.id;
        }
    }
    return best;
}

MonitorId DisplayModel::monitor_from_point(Point p) {
    std::lock_guard<std::mutex> lock(mutex_);
    return nearest_monitor_locked(Rect{p.x, p.y, p.x + 1, p.y + 1});
}

MonitorId DisplayModel::monitor_from_rect(Rect const& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    return nearest_monitor_locked(r);
}

MonitorId DisplayModel::monitor_from_window(WindowId window) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return 0;
    Rect r = it->second.rect;
    if (r.empty()) r = Rect{r.left, r.top, r.left + 1, r.top + 1};
    return nearest_monitor_locked(r);
}

std::optional<Rect> DisplayModel::system_work_area() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (work_area_unreadable_) return std::nullopt;
    for (auto const& m : monitors_)
        if (m.info.primary) return m.info.work;
    return std::nullopt;
}

Rect DisplayModel::primary_screen_rect() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto const& m : monitors_)
        if (m.info.primary) return Rect{0, 0, m.info.rect.width(), m.info.rect.height()};
    return Rect{};
}

unsigned DisplayModel::screen_dpi() {
    std::lock_guard<std::mutex> lock(mutex_);
    return screen_dpi_;
}

DpiFunctions DisplayModel::dpi_functions() {
    std::lock_guard<std::mutex> lock(mutex_);
    DpiFunctions f;
    if (has_dpi_for_window_) {
        f.dpi_for_window = [this](WindowId w) -> unsigned {
            std::lock_guard<std::mutex> l(mutex_);
            auto it = windows_.find(w);
            if (it == windows_.end()) return 0;
            if (it->second.dpi) return it->second.dpi;
            Rect r = it->second.rect;
            if (r.empty()) r = Rect{r.left, r.top, r.left + 1, r.top + 1};
            MonitorId m = nearest_monitor_locked(r);
            for (auto const& mon : monitors_)
                if (mon.info.id == m) return mon.dpi;
            return 0;
        };
    }
    if (has_dpi_for_monitor_) {
        f.dpi_for_monitor = [this](MonitorId id, unsigned& x, unsigned& y) {
            std::lock_guard<std::mutex> l(mutex_);
            for (auto const& m : monitors_)
                if (m.info.id == id && !m.unreadable) {
                    x = y = m.dpi;
                    return true;
                }
            return false;
        };
    }
    if (has_context_v2_) {
        f.set_awareness_context_v2 = [this] {
            std::lock_guard<std::mutex> l(mutex_);
            if (context_v2_result_ == AwarenessResult::Ok) awareness_ = "per-monitor-v2";
            return context_v2_result_;
        };
    }
    if (has_per_monitor_) {
        f.set_awareness_per_monitor = [this] {
            std::lock_guard<std::mutex> l(mutex_);
            if (per_monitor_result_) awareness_ = "per-monitor";
            return per_monitor_result_;
        };
    }
    return f;
}

bool DisplayModel::set_process_dpi_aware() {
    std::lock_guard<std::mutex> lock(mutex_);
    awareness_ = "system";
    return true;
}

bool DisplayModel::is_window(WindowId window) {
    std::lock_guard<std::mutex> lock(mutex_);
    return windows_.count(window) != 0;
}

std::optional<Rect> DisplayModel::window_rect(WindowId window) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end() || it->second.rect_unreadable) return std::nullopt;
    return it->second.rect;
}

std::optional<Rect> DisplayModel::client_rect(WindowId window) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return std::nullopt;
    auto const& w = it->second;
    std::int32_t width = std::max(0, w.rect.width() - w.frame_left - w.frame_right);
    std::int32_t height = std::max(0, w.rect.height() - w.frame_top - w.frame_bottom);
    return Rect{0, 0, width, height};
}

std::optional<Point> DisplayModel::screen_to_client(WindowId window, Point p) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return std::nullopt;
    auto const& w = it->second;
    return Point{p.x - w.rect.left - w.frame_left, p.y - w.rect.top - w.frame_top};
}

std::optional<ShowState> DisplayModel::show_state(WindowId window) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return std::nullopt;
    return it->second.state;
}

bool DisplayModel::is_visible(WindowId window) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = windows_.find(window);
    return it != windows_.end() && it->second.visible;
}

std::optional<Rect> DisplayModel::normal_rect(WindowId window) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end() || it->second.placement_unreadable) return std::nullopt;
    return it->second.normal;
}

bool DisplayModel::set_window_pos(WindowId window, Rect const& r, PosFlags flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return false;
    ++set_pos_calls_;
    auto& w = it->second;
    w.rect = r;
    if (w.state == ShowState::Normal) w.normal = r;
    if (!flags.no_zorder) {
        z_order_.erase(std::remove(z_order_.begin(), z_order_.end(), window), z_order_.end());
        z_order_.insert(z_order_.begin(), window);
    }
    return true;
}

bool DisplayModel::begin_window_move(WindowId window) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (windows_.find(window) == windows_.end()) return false;
    window_moves_.push_back(window);
    return true;
}

std::vector<WindowId> DisplayModel::window_moves() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return window_moves_;
}

bool DisplayModel::show_window(WindowId window, ShowCommand cmd) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return false;
    auto& w = it->second;
    switch (cmd) {
        case ShowCommand::Show:
            w.visible = true;
            break;
        case ShowCommand::Hide:
            w.visible = false;
            break;
        case ShowCommand::Minimize:
            if (w.state == ShowState::Normal) w.normal = w.rect;
            w.state = ShowState::Minimized;
            break;
        case ShowCommand::Maximize: {
            if (w.state == ShowState::Normal) w.normal = w.rect;
            w.state = ShowState::Maximized;
            w.visible = true;
            Rect ref = w.normal.empty() ? Rect{w.rect.left, w.rect.top, w.rect.left + 1, w.rect.top + 1} : w.normal;
            MonitorId m = nearest_monitor_locked(ref);
            for (auto const& mon : monitors_)
                if (mon.info.id == m) w.rect = mon.info.work;
            break;
        }
        case ShowCommand::Restore:
            if (w.state != ShowState::Normal) {
                w.state = ShowState::Normal;
                w.rect = w.normal;
            }
            w.visible = true;
            break;
    }
    return true;
}

std::vector<WindowId> DisplayModel::top_level_windows() {
    std::lock_guard<std::mutex> lock(mutex_);
    return z_order_;
}

std::string DisplayModel::window_title(WindowId window) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = windows_.find(window);
    return it == windows_.end() ? std::string() : it->second.title;
}

// ---------------------------------------------------------------------------

namespace {
std::mutex g_current_mutex;
std::shared_ptr<Display> g_current;
bool g_current_set = false;
}  // namespace

std::shared_ptr<Display> current_display() {
    std::lock_guard<std::mutex> lock(g_current_mutex);
    if (!g_current_set) {
        g_current = open_x11_display(nullptr);
        if (!g_current) g_current = std::make_shared<DisplayModel>();
        g_current_set = true;
    }
    return g_current;
}

std::shared_ptr<Display> set_current_display(std::shared_ptr<Display> display) {
    std::lock_guard<std::mutex> lock(g_current_mutex);
    auto previous = g_current;
    g_current = std::move(display);
    g_current_set = g_current != nullptr;
    return previous;
}

}  // namespace yonu::platform
