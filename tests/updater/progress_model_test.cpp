#include <gtest/gtest.h>

#include "updater/progress_model.h"
#include "util/fake_clock.h"

namespace yonu {
namespace {

TEST(UpdaterFormatBytes, UsesBinaryUnitsAndADecimalPoint) {
    struct Case {
        std::uint64_t bytes;
        std::wstring text;
    } const cases[] = {
        {0, L"0 B"},
        {5, L"5 B"},
        {1023, L"1023 B"},
        {1024, L"1.0 KB"},
        {1536, L"1.5 KB"},
        {1048575, L"1024.0 KB"},
        {1048576, L"1.0 MB"},
        {1073741824, L"1.0 GB"},
        {3ull << 40, L"3072.0 GB"},
    };
    for (auto const& c : cases) EXPECT_EQ(FormatBytes(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(ProgressPercent(0, 0), 0);
    EXPECT_EQ(ProgressPercent(1, 3), 33);
    EXPECT_EQ(ProgressPercent(3, 3), 100);
}

struct UpdaterProgressModel : ::testing::Test {
    std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
    ProgressModel model{clock};
};

TEST_F(UpdaterProgressModel, FollowsTheEngineReports) {
    model.Start();
    EXPECT_EQ(model.state(), ProgressModel::Working);
    EXPECT_EQ(model.status(), L"Iniciando atualização...");
    EXPECT_TRUE(model.marquee());

    model.OnProgress(-1, 0, 0, 0, L"Verificando atualização...");
    EXPECT_EQ(model.status(), L"Verificando atualização...");
    EXPECT_TRUE(model.marquee());

    model.OnProgress(1, 4, 1536, std::uint64_t{3} * 1048576, L"locales/pt-BR.pak");
    EXPECT_EQ(model.state(), ProgressModel::Progress);
    EXPECT_FALSE(model.marquee());
    EXPECT_EQ(model.status(), L"Baixando: locales/pt-BR.pak");
    EXPECT_EQ(model.detail(), L"1.5 KB / 3.0 MB");
    EXPECT_EQ(model.percent(), 0);
    EXPECT_FALSE(model.buttonVisible());

    model.OnProgress(4, 4, 100, 100, L"Finalizando...");
    EXPECT_EQ(model.status(), L"Finalizando...");
    EXPECT_EQ(model.percent(), 100);
}

TEST_F(UpdaterProgressModel, CannotBeClosedWhileTheUpdateRuns) {
    model.Start();
    EXPECT_FALSE(model.OnCloseRequest().destroy);
    EXPECT_FALSE(model.OnButton().destroy);
    model.OnProgress(0, 1, 0, 10, L"a");
    EXPECT_FALSE(model.OnCloseRequest().destroy);
    EXPECT_EQ(model.relaunchCount(), 0);
}

// Closing is refused while the update moves, and ends the run once a
// download has brought nothing for the stall limit; the window then goes
// when the run has ended, starting nothing.
TEST_F(UpdaterProgressModel, AStalledDownloadCanBeClosed) {
    using std::chrono::seconds;
    auto const almost = ProgressModel::kStallLimit - seconds(1);
    model.Start();
    clock->advance(seconds(60));
    EXPECT_FALSE(model.OnCloseRequest().cancel) << "no download yet: nothing stalled";
    model.OnProgress(0, 2, 0, 100, L"a.txt");
    clock->advance(almost);
    model.OnProgress(0, 2, 10, 100, L"a.txt");  // bytes moved
    clock->advance(almost);
    model.OnProgress(1, 2, 10, 100, L"b.txt");  // the next file, nothing new yet
    EXPECT_FALSE(model.stalled());
    EXPECT_FALSE(model.OnCloseRequest().cancel);
    clock->advance(seconds(1));
    EXPECT_TRUE(model.stalled());
    model.OnProgress(-1, 0, 0, 0, L"Aguardando o Yonu encerrar...");  // a phase is no stall
    EXPECT_FALSE(model.stalled());
    model.OnProgress(1, 2, 10, 100, L"b.txt");
    clock->advance(ProgressModel::kStallLimit);

    ProgressModel::Action const a = model.OnCloseRequest();
    EXPECT_TRUE(a.cancel);
    EXPECT_FALSE(a.destroy);
    EXPECT_EQ(model.status(), L"Cancelando...");
    EXPECT_FALSE(model.OnCloseRequest().cancel) << "asked once";
    model.OnProgress(1, 2, 20, 100, L"b.txt");
    EXPECT_EQ(model.status(), L"Cancelando...");
    ProgressModel::Action const end = model.OnFinished(false, L"Atualização cancelada. Nada foi alterado.");
    EXPECT_TRUE(end.destroy);
    EXPECT_FALSE(end.relaunch);
    EXPECT_EQ(model.relaunchCount(), 0);
}

TEST_F(UpdaterProgressModel, SuccessStartsTheDesktopProgramOnceAndClosesAfterTheDelay) {
    model.Start();
    ProgressModel::Action a = model.OnFinished(true, L"");
    EXPECT_TRUE(a.relaunch);
    EXPECT_FALSE(a.destroy);
    EXPECT_EQ(model.status(), L"Atualização concluída!");
    EXPECT_EQ(model.detail(), L"Iniciando o Yonu...");
    EXPECT_EQ(model.percent(), 100);
    EXPECT_TRUE(model.buttonVisible());

    clock->advance(std::chrono::milliseconds(1499));
    EXPECT_FALSE(model.OnTick().destroy);
    clock->advance(std::chrono::milliseconds(1));
    a = model.OnTick();
    EXPECT_TRUE(a.destroy);
    EXPECT_FALSE(a.relaunch);
    EXPECT_EQ(model.relaunchCount(), 1);
}

TEST_F(UpdaterProgressModel, FecharRightAfterASuccessDoesNotStartTheProgramTwice) {
    model.Start();
    EXPECT_TRUE(model.OnFinished(true, L"").relaunch);
    clock->advance(std::chrono::milliseconds(300));
    ProgressModel::Action const a = model.OnButton();
    EXPECT_TRUE(a.destroy);
    EXPECT_FALSE(a.relaunch);
    EXPECT_EQ(model.relaunchCount(), 1);
    clock->advance(std::chrono::seconds(5));
    EXPECT_FALSE(model.OnTick().destroy);  // the close timer went with the window
}

TEST_F(UpdaterProgressModel, AfterAFailureOnlyFecharStartsTheProgram) {
    model.Start();
    EXPECT_FALSE(model.OnFinished(false, L"Falha ao baixar: yonu").relaunch);
    EXPECT_EQ(model.state(), ProgressModel::Failed);
    EXPECT_TRUE(model.statusIsError());
    EXPECT_EQ(model.status(), L"Falha na atualização");
    EXPECT_EQ(model.detail(), L"Falha ao baixar: yonu");
    clock->advance(std::chrono::seconds(10));
    EXPECT_FALSE(model.OnTick().destroy);  // a failed window stays open

    ProgressModel closeBox{clock};
    closeBox.Start();
    closeBox.OnFinished(false, L"");
    EXPECT_EQ(closeBox.detail(), L"Falha desconhecida — veja yonu_updater.log.");
    ProgressModel::Action a = closeBox.OnCloseRequest();
    EXPECT_TRUE(a.destroy);
    EXPECT_FALSE(a.relaunch);

    a = model.OnButton();
    EXPECT_TRUE(a.destroy);
    EXPECT_TRUE(a.relaunch);
    EXPECT_FALSE(model.succeeded());
}

}  // namespace
}  // namespace yonu
