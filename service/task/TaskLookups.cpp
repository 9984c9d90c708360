// The look-ups of a download task at the product's servers (peers, mirror addresses, the content hash
// of an address, segment hashes), their rounds and their answers.
#include "service/task/TaskLookups.h"

#include <algorithm>

#include "common/SHA1.h"
#include "platform/Text.h"
#include "service/task/DownTask.h"

namespace sorrel {

namespace {

// Rounds grow one step per look-up made: the next round comes (look-ups + 1) × 30 s after the
// current one, so after three peer look-ups the next is 120 s away.
constexpr uint32_t kLookupStepMs = 30000;
// A peer look-up counts as unanswered after 10 s. After four sends in a row without any answer,
// the next round waits 120 s instead of sending again at once.
constexpr uint32_t kPeerAnswerMs = 10000;
constexpr int32_t kPeerSendsInRow = 4;
constexpr uint32_t kPeerPauseMs = 120000;
// The address look-up has the same pattern with a 5 s wait, two sends in a row and a 60 s pause.
constexpr uint32_t kUrlAnswerMs = 5000;
constexpr int32_t kUrlSendsInRow = 2;
constexpr uint32_t kUrlPauseMs = 60000;
// A reply naming more addresses than this is dropped whole, though it still counts as the answer.
constexpr size_t kMaxUrlAnswers = 100;
// Segment hashes are asked for at most six times per Reset, each ask at least 10 s after the one
// before.
constexpr int32_t kSegmentHashSends = 6;
constexpr uint32_t kSegmentHashSpacingMs = 10000;

// The group number goes to the host's SendServerLookup along with the key sum.
enum : int32_t { kGroupPeers = 1, kGroupByUrl = 2, kGroupUrls = 3, kGroupSegmentHashes = 5 };

// now is past t on the wrapping millisecond clock.
bool after(uint32_t now, uint32_t t) {
    // Reading the difference as signed keeps the order right across the wrap of the 32-bit tick:
    // with now 5 and t 0xFFFFFFF0, now - t is 21, so now is after t. Equal ticks are not after.
    return int32_t(now - t) > 0;
}

// The address without "user:password@": a look-up key is made from what anyone may see.
std::string withoutCredentials(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const size_t hostStart = scheme + 3;
    const size_t hostEnd = std::min(url.find_first_of("/?#", hostStart), url.size());
    const size_t at = url.rfind('@', hostEnd == url.size() ? std::string::npos : hostEnd);
    if (at == std::string::npos || at < hostStart) return url;
    return url.substr(0, hostStart) + url.substr(at + 1);
}

}  // namespace

// The last servers are kept. The by-address key is cleared too, so FindFileByUrl derives it anew.
void TTaskLookups::Reset() {
    search_ = TSourceSearch{};
    byUrlKey_.fill(0);
}

bool TTaskLookups::send(int32_t group, const std::array<uint8_t, 20>& key,
                        const std::vector<uint8_t>& message, TLookupServer& sentTo) {
    // The host picks the group's server from this sum, and the same key always gives the same sum.
    uint32_t sum = 0;
    for (uint8_t b : key)
        sum += b;
    TLookupServer to;
    if (!task_.host_.SendServerLookup(group, sum, message, to)) return false;
    // sentTo changes only when the look-up went out, so after a failed send, answers still count
    // from the earlier server.
    sentTo = to;
    return true;
}

void TTaskLookups::CheckPeerAnswer(uint32_t now) {
    TSourceSearch& s = search_;
    // Unsigned subtraction measures the time waited across the clock's wrap. PeerUnanswered is
    // zeroed only by a matching answer in TakePeers.
    if (s.PeerWaiting && now - s.PeerSendTick > kPeerAnswerMs) {
        s.PeerWaiting = false;
        if (s.PeerUnanswered >= kPeerSendsInRow)
            s.NextPeerLookup = now + kPeerPauseMs;
        else
            FindPeers();
    }
}

bool TTaskLookups::PeerRoundDue(uint32_t now) const {
    return after(now, search_.NextPeerLookup);
}

void TTaskLookups::NextPeerRound(uint32_t now) {
    // With PeerLookups at 2, the next round is set 90 s out. FindPeers then raises the count,
    // unless a look-up is still pending, in which case nothing is sent.
    search_.NextPeerLookup = now + uint32_t(search_.PeerLookups + 1) * kLookupStepMs;
    FindPeers();
}

void TTaskLookups::PausePeerRounds(uint32_t now) {
    search_.NextPeerLookup = now + kPeerPauseMs;
}

void TTaskLookups::CheckUrlAnswer(uint32_t now) {
    TSourceSearch& s = search_;
    // Once any answer came (UrlAnswered), no retry is made, and UrlRoundDue stays false until
    // Reset.
    if (!s.UrlAnswered && s.UrlWaiting && now - s.UrlSendTick > kUrlAnswerMs) {
        s.UrlWaiting = false;
        if (s.UrlInRow >= kUrlSendsInRow)
            s.NextUrlLookup = now + kUrlPauseMs;
        else
            FindUrls();
    }
}

bool TTaskLookups::UrlRoundDue(uint32_t now) const {
    return !search_.UrlAnswered && after(now, search_.NextUrlLookup);
}

void TTaskLookups::NextUrlRound(uint32_t now) {
    search_.NextUrlLookup = now + uint32_t(search_.UrlLookups + 1) * kLookupStepMs;
    FindUrls();
}

void TTaskLookups::FindPeers() {
    if (task_.complete_ || search_.PeerWaiting) return;
    search_.PeerWaiting = true;
    // Without a content hash nothing is sent and no counter moves.
    const TSHA1Digest hash = task_.fm_->Param.BrenmoorHash;
    if (SHA1DigestIsZero(hash)) return;
    // Counts sends since the last answer, which CheckPeerAnswer compares with kPeerSendsInRow.
    ++search_.PeerUnanswered;
    ++search_.PeerLookups;
    const TLookupIdentity me = task_.host_.LookupIdentity();
    TFindPeers message;
    message.UserId = me.UserId;
    message.NatType = me.NatType;
    message.Session = me.Session;
    message.Hash = hash;
    send(kGroupPeers, hash, EncodeFindPeers(message), peerServer_);
    // The send time comes from the task's clock, not from the now of the round that called.
    search_.PeerSendTick = task_.tick();
}

void TTaskLookups::FindUrls() {
    const TSHA1Digest hash = task_.fm_->Param.BrenmoorHash;
    if (task_.complete_ || SHA1DigestIsZero(hash) || search_.UrlWaiting) return;
    search_.UrlWaiting = true;
    ++search_.UrlLookups;
    ++search_.UrlInRow;
    send(kGroupUrls, hash, EncodeFindUrls(hash), urlServer_);
    search_.UrlSendTick = task_.tick();
}

void TTaskLookups::FindFileByUrl() {
    const TTaskIndexHeader& p = task_.fm_->Param;
    // Only while the content hash is still unknown, and never again once a by-address answer came
    // (until Reset).
    if (task_.complete_ || !SHA1DigestIsZero(p.BrenmoorHash) || search_.ByUrlAnswered || p.MainUrl.empty())
        return;
    // The key is derived once. The file's own SHA-1 is used when known, else the SHA-1 of the
    // lower-cased address without user and password, so case or credentials do not change the key.
    if (SHA1DigestIsZero(byUrlKey_)) {
        if (!SHA1DigestIsZero(p.SHA1Hash))
            byUrlKey_ = p.SHA1Hash;
        else
            SHA1OfText(AsciiLower(withoutCredentials(p.MainUrl)), byUrlKey_);
    }
    // Only one by-address look-up is outstanding at a time: ByUrlSent stays set until an answer
    // clears it.
    if (search_.ByUrlSent) return;
    search_.ByUrlSent = true;
    TFindFileByUrl message;
    message.Key = byUrlKey_;
    message.FileSize = p.FileSize;
    send(kGroupByUrl, byUrlKey_, EncodeFindFileByUrl(message), byUrlServer_);
    search_.ByUrlSendTick = task_.tick();
}

void TTaskLookups::RequestSegmentHashes() {
    TFileManager& fm = *task_.fm_;
    const uint32_t now = task_.tick();
    if (search_.SegmentHashSends >= kSegmentHashSends) return;
    // Spacing applies only from the second ask on. The first ask goes out at once.
    if (search_.SegmentHashSends > 0 && now - search_.SegmentHashTick < kSegmentHashSpacingMs) return;
    if (fm.ServerHashesSupplied) return;
    const int32_t segments = fm.SegmentCount();
    if (segments == 0) return;
    int32_t first = 0;
    // Finds the first run of segments that lack an expected hash. If segments 0–1 have hashes, 2–4
    // lack them and 5 has one, the ask is for 2 to 4.
    while (first < segments && !SHA1DigestIsZero(fm.SegmentExpectedHash(first)))
        ++first;
    // All segments already have hashes, so none are asked for, now or later.
    if (first == segments) {
        fm.ServerHashesSupplied = true;
        return;
    }
    int32_t last = first;
    while (last + 1 < segments && SHA1DigestIsZero(fm.SegmentExpectedHash(last + 1)))
        ++last;
    const TSHA1Digest hash = fm.Param.BrenmoorHash;
    // Without a content hash no server can name the segments' hashes.
    if (SHA1DigestIsZero(hash)) return;
    TSegmentHashes message;
    message.Hash = hash;
    message.FileSize = fm.Param.FileSize;
    message.First = uint32_t(first);
    message.Last = uint32_t(last);
    send(kGroupSegmentHashes, hash, EncodeGetSegmentHashes(message), hashServer_);
    search_.SegmentHashTick = now;
    ++search_.SegmentHashSends;
}

void TTaskLookups::TakePeers(const TFindPeersReply& reply, const TLookupServer& from) {
    if (!(from == peerServer_) || reply.Hash != task_.fm_->Param.BrenmoorHash) return;
    // Only the answer to a look-up we sent: a sender passing as the server cannot keep filling the list.
    if (!search_.PeerWaiting) return;
    search_.PeerUnanswered = 0;
    search_.PeerWaiting = false;
    if (task_.complete_) return;
    // A negative limit from the host is taken as zero, so no candidate is added.
    task_.peerSources_.AddCandidates(reply.Peers, size_t(std::max(task_.host_.MaxPeerCandidates(), 0)));
}

void TTaskLookups::TakeUrls(const TFindUrlsReply& reply, const TLookupServer& from) {
    if (!(from == urlServer_) || reply.Hash != task_.fm_->Param.BrenmoorHash) return;
    // A reply from the right server with the right hash ends the address look-ups even when it is
    // dropped below for its size.
    search_.UrlAnswered = true;
    search_.UrlWaiting = false;
    if (reply.Urls.size() > kMaxUrlAnswers) return;
    for (const auto& [address, referrer] : reply.Urls) {
        // Stops at the first empty address or once the task completes.
        if (address.empty() || task_.complete_) break;
        TP2SSourceInfo info;
        info.Url = info.EffectiveUrl = address;
        info.Referer = referrer;
        info.Resume = 1;
        info.Origin = 0;
        task_.AddSourceInfo(info, false);
    }
}

void TTaskLookups::TakeFileByUrlReply(const TFindFileByUrl& reply, const TLookupServer& from) {
    // The reply must carry the very key last sent, from the server it went to.
    if (!(from == byUrlServer_) || reply.Key != byUrlKey_ || SHA1DigestIsZero(byUrlKey_)) return;
    search_.ByUrlAnswered = true;
    search_.ByUrlSent = false;
    TTaskIndexHeader& p = task_.fm_->Param;
    // Taken only when our size is unknown or equal to the reply's, the reply's hash is set and its
    // size is positive.
    if (task_.complete_ || (p.FileSize > 0 && p.FileSize != reply.FileSize) ||
        SHA1DigestIsZero(reply.ContentHash) || reply.FileSize <= 0)
        return;
    p.BrenmoorHash = reply.ContentHash;
    p.FileSize = reply.FileSize;
    // Clears the wait so FindPeers sends at once with the new hash.
    search_.PeerWaiting = false;
    FindPeers();
}

void TTaskLookups::TakeSegmentHashes(const TSegmentHashes& reply, const TLookupServer& from) {
    TFileManager& fm = *task_.fm_;
    const TTaskIndexHeader& p = fm.Param;
    if (!(from == hashServer_) || reply.Hash != p.BrenmoorHash || reply.FileSize != p.FileSize) return;
    const int32_t segments = fm.SegmentCount();
    // The reply must agree on the segment count and give a valid range with one hash for each
    // segment in it: First 2 and Last 4 need exactly 3 hashes.
    if (int64_t(reply.Segments) != segments || reply.First > reply.Last || int64_t(reply.Last) >= segments ||
        reply.Hashes.size() != size_t(reply.Last - reply.First + 1))
        return;
    if (fm.ServerHashesSupplied) return;
    for (uint32_t i = reply.First; i <= reply.Last; ++i)
        fm.Segment(int32_t(i)).ExpectedHash = reply.Hashes[i - reply.First];
    // Marked supplied only when every segment has a hash. Otherwise the next RequestSegmentHashes
    // asks for the next gap.
    bool all = true;
    for (int32_t i = 0; i < segments && all; ++i)
        all = !SHA1DigestIsZero(fm.SegmentExpectedHash(i));
    fm.ServerHashesSupplied = all;
}

}  // namespace sorrel
