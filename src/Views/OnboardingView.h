#pragma once

#include "Views/OnboardingControls.h"
#include "Views/Presentation.h"
#include "Views/ViewServices.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <set>
#include <string>

class QLabel;
class QProgressBar;
class QStackedWidget;
class QVariantAnimation;

namespace Parlandio {
class AppState;
class ModelManager;
} // namespace Parlandio

namespace Parlandio::Views {

// The five step dots under the setup; colour changes fade over 0.3 s.
class StepDots : public QWidget {
    Q_OBJECT
public:
    explicit StepDots(QWidget* parent = nullptr);
    void setCurrentStep(int step, bool animated);
    QColor colourOf(int index) const;
    bool isAnimating() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVariantAnimation* animation_;
    int from_ = 0;
    int to_ = 0;
    double progress_ = 1.0;
};

// The first-run setup: the step shown above the dots, the moves between steps (animated), the
// observation of permissions and models, and the end of the setup.
class OnboardingView : public QWidget {
    Q_OBJECT
public:
    static constexpr int width = 520;
    static constexpr int height = 480;
    static constexpr int totalSteps = onboardingStepCount;

    // `scheduler` runs the delayed moves; by default a timer owned by this view, so none fires
    // once the view is gone.
    OnboardingView(AppState& appState, ModelManager& modelManager, ViewServices services,
                   std::function<void()> onComplete, OnboardingFlow::Scheduler scheduler = {},
                   QWidget* parent = nullptr);
    ~OnboardingView() override;

    int currentStep() const { return flow_->currentStep(); }
    void moveTo(int step) { flow_->moveTo(step); }
    QColor dotColor(int index) const { return dotColour(index, currentStep()); }
    StepDots* dots() const { return dots_; }
    QStackedWidget* pages() const { return pages_; }
    // A step change is still fading in.
    bool isAnimating() const;

    // Button of the page shown by its title, or null.
    QAbstractButton* findButton(const QString& title) const;
    // The texts of the page shown, top to bottom (for checks).
    QStringList visibleTexts() const;

    void requestMicrophoneAccess();
    void refreshAccessibility();

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void buildPages();
    void refresh();
    // The window keeps its size unless a step's texts need more height (taken keys named in red,
    // say): then it grows, so nothing is squeezed or cut.
    void fitHeight();
    void observe();
    void stepChanged(int from, int to);
    void stepCameIntoView();
    void startModelDownload();
    WhisperModel selectedModel() const;
    bool selectedInstalled() const;
    // Granted, and a microphone is there to record from.
    bool microphoneWorks() const;

    AppState& appState_;
    ModelManager& modelManager_;
    ViewServices services_;
    std::function<void()> onComplete_;
    std::unique_ptr<OnboardingFlow> flow_;
    QStackedWidget* pages_;
    StepDots* dots_;
    QVariantAnimation* fade_;

    // Last values seen, so only changes count.
    bool lastMicrophone_;
    bool lastAccessibility_;
    std::set<std::string> lastInstalled_;

    // Step widgets that change with the state.
    struct PermissionPage {
        PermissionGrantedBadge* badge = nullptr;
        // Why the permission, though not refused, gives nothing to record from (microphone only).
        QLabel* problem = nullptr;
        QAbstractButton* request = nullptr;
        QWidget* notGranted = nullptr;
        QAbstractButton* skip = nullptr;
        OnboardingButton* next = nullptr;
    };
    PermissionPage microphone_;
    PermissionPage accessibility_;
    struct ModelPage {
        QLabel* readyText = nullptr;
        PermissionGrantedBadge* readyBadge = nullptr;
        QLabel* downloadingText = nullptr;
        QWidget* progress = nullptr;
        QProgressBar* bar = nullptr;
        QLabel* percent = nullptr;
        QLabel* failedText = nullptr;
        OnboardingButton* retry = nullptr;
        QLabel* waitingText = nullptr;
        OnboardingButton* next = nullptr;
    } model_;
    HotkeyInstruction* toggleInstruction_ = nullptr;
    HotkeyInstruction* correctionInstruction_ = nullptr;
    QLabel* hotkeyProblem_ = nullptr;
};

// Owns the setup window: shows it (creating it when there is none), and drops it when the user
// finishes. Closing it with the title bar only hides it, with its step.
class OnboardingWindowController : public QObject {
    Q_OBJECT
public:
    explicit OnboardingWindowController(ViewServices services = {}, QObject* parent = nullptr);
    ~OnboardingWindowController() override;

    void showOnboarding(AppState& appState, ModelManager& modelManager);
    // Hides the window; it keeps its step for the next showing.
    void close();

    QWidget* window() const { return window_; }
    OnboardingView* view() const { return view_; }
    // For tests: the scheduler given to new views.
    void setScheduler(OnboardingFlow::Scheduler scheduler) { scheduler_ = std::move(scheduler); }
    // Opens the settings; called when the setup finishes while a hot key could not be registered,
    // so that the user meets its recorder waiting for another key instead of having to look for it.
    void setOpenSettings(std::function<void()> openSettings) { openSettings_ = std::move(openSettings); }

private:
    ViewServices services_;
    OnboardingFlow::Scheduler scheduler_;
    std::function<void()> openSettings_;
    QPointer<QWidget> window_;
    QPointer<OnboardingView> view_;
};

} // namespace Parlandio::Views
