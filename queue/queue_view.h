#pragma once
// The "Queue" tab: the job queue as a tree with one item row per queued file
// and a hidden details row under it, and the buttons that fill, edit and start
// it. Every action runs on the UI thread, except what may take long: the walk
// of an added folder and the quick probes of added files run in the
// QueueIntake, whose results the UI thread takes in. A queue run refreshes
// rows from its worker through _tv_update_item, carried out on the UI thread.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "queue/queue_intake.h"
#include "queue/queue_model.h"
#include "queue/queue_run.h"
#include "settings/encoder_settings.h"
#include "tk/tk_bridge.h"

namespace qev {

class FileDrops;
class Reporter;

class QueueView final : public QueueRows {
 public:
  struct Needs {
    QueueManager& queue;
    const EncoderSettings& settings;
    Reporter& reporter;                 // the status and debug logs
    std::string ffprobe_path;           // for the quick probes of added files
    std::function<void()> start_queue;  // "Start Queue"
  };

  // Builds the tab's widgets in `page` (an existing frame). UI thread only.
  QueueView(TkBridge& bridge, const std::string& page, Needs needs);
  ~QueueView() override;
  QueueView(const QueueView&) = delete;
  QueueView& operator=(const QueueView&) = delete;

  const std::string& tree() const { return tree_; }

  // Row operations.
  void _tv_insert_item(const QueueItem& item);
  void _tv_update_item(const QueueItem& item) override;            // any thread
  void show_item_progress(long long id, double percent) override;  // any thread
  void _tv_refresh_all();
  void _apply_row_tags(const std::string& row_id, const QueueItem& item);
  void _toggle_open(int y);
  // Lays the buttons out for a screen too narrow for the tab's two long rows.
  void fit_buttons(bool narrow);
  // Re-tags every item row by its position, keeping "retry" where it was (a theme change).
  void restripe_rows();

  // The buttons' actions.
  void queue_add_files();
  void queue_add_folder();
  void queue_remove_selected();
  void queue_move_up();
  void queue_move_down();
  void queue_set_dest_selected();
  void queue_retry_failed();
  void queue_clear();
  void queue_sync_plan_selected();
  // "Restore Last Queue": the offered items join the end of the queue.
  void queue_restore_last();

  // Offers a saved queue's items: "Restore Last Queue" shows until it is
  // pressed. None: no offer, and no button. `keep`, when given, is handed the
  // adding of the items to the queue when the button is pressed, so that
  // whoever saves the queue takes that change together with its own.
  using RestoreKeeper = std::function<void(const std::function<void()>& add)>;
  void offer_restore(std::vector<QueueItem> items, RestoreKeeper keep = {});

  // Files as "Add Files…" adds those chosen (its videos, saying which others
  // it left out when `say_left_out`), and a folder as "Add Folder…" adds the
  // one chosen; nothing for none.
  void add_files(const std::vector<std::string>& chosen, bool say_left_out = true);
  void add_folder(const std::string& folder);
  // Files and folders dropped onto the tab, each as its button adds it.
  void accept_drops(const FileDrops& drops);
  void add_dropped(const std::vector<std::string>& items);

  // Adds `paths` with `dest` and inserts their rows; their details fill in
  // when their quick probes (one background worker, in order) end.
  void add_and_probe(const std::vector<std::string>& paths, const std::string& dest);
  // The first half of that: the items, each with a snapshot of the plan, and
  // their rows, without probes. Returns each new item's id with its path.
  std::vector<std::pair<long long, std::string>> add_rows(const std::vector<std::string>& paths,
                                                          const std::string& dest);
  // The same with the plan given: nothing leaves the items without one.
  std::vector<std::pair<long long, std::string>> add_rows(const std::vector<std::string>& paths,
                                                          const std::string& dest,
                                                          const std::optional<PlanSnapshot>& plan);

  // Waits until every folder walk and quick probe asked for so far has ended
  // and its result is shown (tests and benchmarks). UI thread.
  void wait_for_background_work();

 private:
  class RowBlock;
  // The details text the tree's procs hold as the last one sent, which a row
  // with the same text refers to instead of carrying it again. UI thread only.
  struct SentDetails {
    DetailsTexts texts;
    std::optional<std::string> shown;  // nothing: unknown, the next row carries its text
  };
  // The constructor's parts: the tree in its box, the buttons, the two spin boxes.
  void build_tree();
  void build_buttons();
  void build_spinboxes();
  std::vector<long long> selected_ids() const;
  // Sends the rows of the items from queue position `first` on (`count` of
  // them at most) to `proc` in few calls, a queue may hold a hundred
  // thousand; the first is striped as the tree's row `row`, each next one as
  // the row after. False as soon as a block of them is refused.
  bool send_rows(const char* proc, size_t first, size_t count, size_t row);
  // Leaves the tree as deleting every row and inserting the queue's would:
  // its order, stripes and texts, every row closed, nothing selected. Rows
  // already there for exactly the queue's items are kept; `texts` false
  // leaves their texts as they are, for a move, which changes no item.
  void match_queue(bool texts);
  // Whether the tree's item rows are exactly the queue's items; if so they
  // take its order and are left unselected.
  bool arrange_rows();
  // Gives every item row the tags of where it stands, and closes it.
  void tag_and_close_rows();
  // Gives the rows of the `changed` items their texts and tags from the
  // queue, and with `restripe_others` every other row the tags of where it
  // stands.
  void update_rows(const std::unordered_set<long long>& changed, bool restripe_others);
  std::string restore_button() const;

  TkBridge& bridge_;
  Needs needs_;
  std::string page_;
  std::string tree_;
  size_t item_rows_ = 0;  // the tree's item rows: the position of the next one inserted
  // Whether every item row wears the stripe of where it stands, as rows
  // inserted and restriped do, and rows after a removed one do not. UI thread.
  bool stripes_hold_ = true;
  SentDetails sent_details_;
  std::vector<QueueItem> restorable_;  // what "Restore Last Queue" adds; UI thread only
  RestoreKeeper restore_keeper_;

  // Posted results check it: they may run after this view is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::mutex percent_mutex_;
  std::map<long long, int> shown_percent_;  // the whole percent each running row shows
  std::vector<TkBridge::CommandHandle> commands_;
  // Last, so that its workers end before anything they report to goes.
  QueueIntake intake_;
};

}  // namespace qev
