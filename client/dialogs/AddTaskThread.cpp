// TAddTaskThread, the batch dialog's adding (declared in NewTaskAllfrm.h).
#include <QElapsedTimer>
#include <QMessageBox>

#include "client/channel/DataModulefrm.h"
#include "client/dialogs/NewTaskAllfrm.h"
#include "client/dialogs/NewTaskfrm.h"
#include "client/ui/ServiceAsk.h"
#include "client/ui/WindowPost.h"
#include "client/ui/widgets/MsgDialogs.h"
#include "common/UrlCrack.h"
#include "platform/Files.h"
#include "platform/Text.h"

namespace sorrel {

namespace {

// Chunks handed to the request thread at once: one is sent while the next one is completed.
constexpr int kChunksInFlight = 3;

}  // namespace

struct TAddTaskThread::TChunk {
    std::vector<TDownTaskParam> Params;
    std::vector<int32_t> Results;  // the service's answers; none when a stop came before the chunk went
    std::vector<int> Answered;     // which try each answer came to
};

TAddTaskThread::TAddTaskThread(TNewTaskAllForm& form, TDM& dm, std::vector<TBatchFile> files,
                               std::string referer)
    : QObject(&form),
      form_(form),
      dm_(dm),
      files_(std::move(files)),
      referer_(std::move(referer)),
      stop_(std::make_shared<std::atomic<bool>>(false)),
      post_(TWindowPost::Make(this)) {}

TAddTaskThread::~TAddTaskThread() {
    stop_->store(true);
    post_->Close();
}

void TAddTaskThread::Start() {
    BatchCancel = false;
    schedule(&TAddTaskThread::dialogStep);
}

void TAddTaskThread::Stop() {
    stop_->store(true);
}

bool TAddTaskThread::Stopping() const {
    return stop_->load() || BatchCancel.load();
}

void TAddTaskThread::schedule(void (TAddTaskThread::*step)()) {
    QTimer::singleShot(0, this, [this, step] { (this->*step)(); });
}

TDownTaskParam TAddTaskThread::recordFor(const TBatchFile& file) const {
    TDownTaskParam param;
    param.MainUrl = file.Address;
    param.FileName = BatchFileName(file.Text);
    // A text with no usable name left: the address names the file, so it still goes to the folder.
    if (param.FileName.empty())
        param.FileName = CleanNewTaskFileName(TUrlCrack(TrimBlanks(file.Address), true).FileName);
    param.RefererUrl = referer_;
    if (!lastFolder_.empty() && !param.FileName.empty()) param.DestFileName = lastFolder_ + param.FileName;
    return param;
}

void TAddTaskThread::fileAdded(const TDownTaskParam& param) {
    ++added_;
    lastFolder_ = FolderOf(param.DestFileName);
}

void TAddTaskThread::dialogStep() {
    if (finished_ || stepping_) return;
    if (Stopping() || next_ >= files_.size()) return finish();
    stepping_ = true;
    TDownTaskParam param = recordFor(files_[next_++]);
    if (!dm_.PrepareAddTask(param, true, true)) return dialogAdded(param, false);
    // The service is asked from the request thread; nothing steps until it answered.
    AskAddTask(dm_, this, param,
               [this, param](const TAddAnswer& answer) { dialogAdded(param, answer.Result > 0); });
}

void TAddTaskThread::dialogAdded(const TDownTaskParam& param, bool added) {
    ++done_;
    if (added) {
        fileAdded(param);
        if (form_.OnShowDownloading) form_.OnShowDownloading();
        bool unused = false;
        const int answer = ShowCheckBoxDialog(
            &form_, form_.windowTitle(), QStringLiteral("是否使用相同配置？"), QMessageBox::Question,
            QMessageBox::Ok | QMessageBox::Cancel, {QStringLiteral("确定"), QStringLiteral("取消")},
            QStringLiteral("不再弹出此对话框"), unused);
        sameSettings_ = answer == QMessageBox::Ok;
    }
    stepping_ = false;
    emit Progress();
    if (Stopping()) return finish();
    schedule(sameSettings_ ? &TAddTaskThread::sendStep : &TAddTaskThread::dialogStep);
}

void TAddTaskThread::sendStep() {
    if (finished_ || stepping_) return;
    if (Stopping() || next_ >= files_.size()) {
        if (inFlight_ == 0) finish();
        return;
    }
    if (inFlight_ >= kChunksInFlight) return;

    // Completing a record may ask the history question: nothing else steps meanwhile.
    stepping_ = true;
    auto chunk = std::make_shared<TChunk>();
    QElapsedTimer budget;
    budget.start();
    while (next_ < files_.size() && chunk->Params.size() < kSendChunk &&
           budget.elapsed() < kPrepareBudgetMs && !Stopping()) {
        TDownTaskParam param = recordFor(files_[next_++]);
        if (dm_.PrepareAddTask(param, false, true))
            chunk->Params.push_back(std::move(param));
        else
            ++done_;
    }
    stepping_ = false;

    if (!chunk->Params.empty()) {
        ++inFlight_;
        TDM& dm = dm_;
        const bool posted = dm_.PostRequest([this, chunk, &dm, stop = stop_, post = post_] {
            // The chunk's adds go together and are answered together: the service saves their
            // lines in one write instead of one each.
            if (!stop->load() && !BatchCancel.load())
                chunk->Results = dm.SendAddTasks(chunk->Params, &chunk->Answered);
            post->Post([this, chunk] { chunkDone(chunk); });
        });
        // A module that is ending takes no more requests.
        if (!posted) {
            --inFlight_;
            Stop();
        }
    }
    emit Progress();
    schedule(&TAddTaskThread::sendStep);
}

void TAddTaskThread::chunkDone(const std::shared_ptr<TChunk>& chunk) {
    --inFlight_;
    bool anyAdded = false;
    for (size_t i = 0; i < chunk->Results.size(); ++i) {
        ++done_;
        const TDownTaskParam& param = chunk->Params[i];
        if (chunk->Results[i] > 0) {
            fileAdded(param);
            anyAdded = true;
        } else if (chunk->Results[i] == -1 && chunk->Answered[i] == 1) {
            // Only the first try's -1 surely means someone else's download (see TDM::AddDownTask).
            dm_.TellAlreadyDownloading(param.DestFileName);
        }
    }
    if (anyAdded && form_.OnShowDownloading) form_.OnShowDownloading();
    emit Progress();
    schedule(&TAddTaskThread::sendStep);
}

void TAddTaskThread::finish() {
    if (finished_) return;
    finished_ = true;
    emit Finished();
}

}  // namespace sorrel
