#include "updater/progress_model.h"

#include <charconv>

namespace yonu {

std::wstring FormatBytes(std::uint64_t bytes) {
    static char const* const units[] = {"B", "KB", "MB", "GB"};
    double value = static_cast<double>(bytes);
    char buf[64];
    std::to_chars_result r{};
    char const* unit = units[0];
    if (bytes < 1024) {
        r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 0);
    } else {
        int u = 0;
        do {
            value /= 1024.0;
            ++u;
        } while (value >= 1024.0 && u < 3);
        unit = units[u];
        r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
    }
    std::string text(buf, r.ptr);
    text += ' ';
    text += unit;
    return std::wstring(text.begin(), text.end());
}

int ProgressPercent(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return 0;
    return static_cast<int>(done * 100 / total);
}

ProgressModel::ProgressModel(std::shared_ptr<platform::Clock> clock) : clock_(std::move(clock)) {}

void ProgressModel::Start() {
    state_ = Working;
    status_ = L"Iniciando atualização...";
    detail_.clear();
}

void ProgressModel::OnProgress(std::int32_t index, std::int32_t count, std::uint64_t done, std::uint64_t total,
                               std::wstring const& text) {
    if (state_ == Succeeded || state_ == Failed || cancelling_) return;
    if (index < 0 || index >= count) {
        lastMove_.reset();
    } else if (!lastMove_ || done != lastDone_) {
        lastMove_ = clock_->now();
        lastDone_ = done;
    }
    if (index < 0) {
        state_ = Working;
        status_ = text;
        return;
    }
    state_ = Progress;
    percent_ = ProgressPercent(done, total);
    // The last report says "Finalizando..." once every file is in; it names no file.
    status_ = index >= count ? text : L"Baixando: " + text;
    detail_ = FormatBytes(done) + L" / " + FormatBytes(total);
}

ProgressModel::Action ProgressModel::Relaunch(Action a) {
    a.relaunch = true;
    ++relaunches_;
    return a;
}

ProgressModel::Action ProgressModel::OnFinished(bool success, std::wstring const& error) {
    succeeded_ = success;
    if (cancelling_) {
        // The user closed the window: it goes now, starting nothing.
        state_ = Failed;
        status_ = L"Falha na atualização";
        detail_ = error;
        Action a;
        a.destroy = true;
        return a;
    }
    if (success) {
        state_ = Succeeded;
        status_ = L"Atualização concluída!";
        detail_ = L"Iniciando o Yonu...";
        percent_ = 100;
        closeAt_ = clock_->now() + kCloseDelay;
        return Relaunch({});
    }
    state_ = Failed;
    status_ = L"Falha na atualização";
    detail_ = error.empty() ? L"Falha desconhecida — veja yonu_updater.log." : error;
    return {};
}

ProgressModel::Action ProgressModel::OnTick() {
    if (!closeAt_ || clock_->now() < *closeAt_) return {};
    closeAt_.reset();
    return OnCloseRequest();
}

ProgressModel::Action ProgressModel::OnButton() {
    if (state_ != Succeeded && state_ != Failed) return {};
    closeAt_.reset();
    Action a;
    a.destroy = true;
    // After a success the desktop program was started already; starting it
    // again would race the first copy.
    return relaunches_ == 0 ? Relaunch(a) : a;
}

bool ProgressModel::stalled() const {
    return state_ == Progress && lastMove_ && clock_->now() - *lastMove_ >= kStallLimit;
}

ProgressModel::Action ProgressModel::OnCloseRequest() {
    // The window cannot be closed while the update runs, but a stalled
    // download must not hold it open: closing then ends the run.
    if (state_ != Succeeded && state_ != Failed) {
        if (cancelling_ || !stalled()) return {};
        cancelling_ = true;
        status_ = L"Cancelando...";
        detail_.clear();
        Action a;
        a.cancel = true;
        return a;
    }
    closeAt_.reset();
    Action a;
    a.destroy = true;
    return a;
}

}  // namespace yonu
