// TTaskLookups: a download task's look-ups at the product's servers for more sources, the part of the
// task that owns them. It holds what was asked and when (TSourceSearch), the key of the look-up by
// address, and the server each kind of look-up went to last; it sends the look-ups, times their
// answers and the rounds between them, and takes the answers: the peers found become candidates of the
// task's peer sources, the addresses found pending infos, the content hash and the segments' hashes
// go into the task's record.
//
// Threads: every member is under the task's lock, and every call is made with it held (the task's entry
// points in DownTaskDiscovery.cpp take it). Nothing here waits or starts a thread: a look-up is one
// datagram the host sends.
//
// What it reads of its task, under the same lock: the storage (the record and the segments), the host,
// the clock and the complete flag; the answers go to the task's peer sources and pending infos.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "service/peers/PeerMessages.h"
#include "service/task/DownTaskHost.h"

namespace sorrel {

class TDownTask;

// What the look-ups asked and when.
struct TSourceSearch {
    bool PeerWaiting = false;
    int32_t PeerLookups = 0;
    int32_t PeerUnanswered = 0;
    uint32_t PeerSendTick = 0;
    uint32_t NextPeerLookup = 0;
    bool UrlAnswered = false;
    bool UrlWaiting = false;
    int32_t UrlLookups = 0;
    int32_t UrlInRow = 0;
    uint32_t UrlSendTick = 0;
    uint32_t NextUrlLookup = 0;
    bool ByUrlSent = false;
    bool ByUrlAnswered = false;
    uint32_t ByUrlSendTick = 0;
    int32_t SegmentHashSends = 0;
    uint32_t SegmentHashTick = 0;
};

class TTaskLookups {
public:
    explicit TTaskLookups(TDownTask& task) : task_(task) {}
    TTaskLookups(const TTaskLookups&) = delete;
    TTaskLookups& operator=(const TTaskLookups&) = delete;

    const TSourceSearch& Search() const { return search_; }
    // Forgets every look-up and its answer (a start over or a new address).
    void Reset();

    // The look-ups; each notes the server it went to.
    void FindPeers();
    void FindUrls();
    void FindFileByUrl();
    void RequestSegmentHashes();

    // The rounds, for the task's source-management step. A peer look-up unanswered too long is sent
    // again, or after a pause when several in a row went unanswered; likewise the address look-up.
    void CheckPeerAnswer(uint32_t now);
    bool PeerRoundDue(uint32_t now) const;
    // The next round of peer look-ups: one now, the next a step later than the last.
    void NextPeerRound(uint32_t now);
    void PausePeerRounds(uint32_t now);
    void CheckUrlAnswer(uint32_t now);
    bool UrlRoundDue(uint32_t now) const;
    void NextUrlRound(uint32_t now);

    // Answers; one from any other server than the one the look-up went to changes nothing.
    void TakePeers(const TFindPeersReply& reply, const TLookupServer& from);
    void TakeUrls(const TFindUrlsReply& reply, const TLookupServer& from);
    void TakeFileByUrlReply(const TFindFileByUrl& reply, const TLookupServer& from);
    void TakeSegmentHashes(const TSegmentHashes& reply, const TLookupServer& from);

private:
    // Sends a look-up to a server of the group chosen by the key; true when it went out.
    bool send(int32_t group, const std::array<uint8_t, 20>& key, const std::vector<uint8_t>& message,
              TLookupServer& sentTo);

    TDownTask& task_;
    TSourceSearch search_;
    std::array<uint8_t, 20> byUrlKey_{};
    // Where each kind of look-up went last: its answers count only from there.
    TLookupServer peerServer_, urlServer_, byUrlServer_, hashServer_;
};

}  // namespace sorrel
