/*
 * Shows the plug-in's dialog and filters a small copy of the picture in the background while the
 * user moves the controls. The main thread owns the widgets and the current values; one worker
 * thread owns the module session and receives copies of the values as jobs. A change raises a
 * generation number and restarts a short timer, the timer posts a job, and the worker's result
 * comes back through an idle callback that draws it only if its number is still current. That
 * number also drives the module's abort check, so an outdated preview stops early. The window must
 * be built before a preview is scheduled, and the worker must be joined before the dialog object
 * goes away.
 */
#include "host/gimp/dialog.h"

#include <libgimp/gimp.h>
#include <libgimp/gimpui.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/gimp/module_run.h"
#include "settings/settings_mapping.h"

namespace gimp {
namespace {

using tonemap::Settings;

constexpr int kPreviewBox = 400;
constexpr guint kPreviewDelayMs = 150;  // the preview starts this long after the last change
// The dialog's own responses are positive because GTK's predefined ones, such as OK and Cancel,
// are negative, so the two sets cannot collide.
enum Response { kResponseReset = 1, kResponseLoad, kResponseSave };

// Takes the control help where the table has one and the general help otherwise. Trailing newlines
// and blanks are cut so that the range line follows directly; the 360-degree flag is a check box
// and gets no range.
std::string Tooltip(int index, const SettingValues& defaults) {
    const params::SettingInfo& s = *Settings()[index].info;
    std::string text = s.controlHelp != nullptr ? s.controlHelp : Settings()[index].help;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (index != tonemap::kWrap360)
        text += "\nRange " + tonemap::RangeText(index) + ", default " +
                tonemap::FormatValue(index, *defaults[index]) + ".";
    return text;
}

// Accepts an int32_t or a double; with another alternative in the variant, std::get throws.
// Callers also have to make sure that the optional around the value is filled.
double Number(const host_core::DescriptorValue& v) {
    return std::holds_alternative<int32_t>(v) ? double(std::get<int32_t>(v)) : std::get<double>(v);
}

class Dialog;

// A preview that the worker has finished, handed to the main loop.
struct PreviewResult {
    // Not owned. The pointer stays valid because the Dialog destructor runs the queued callbacks
    // before it returns.
    Dialog* dialog;
    // Copied from the job, so that Finished can tell whether the controls have changed since.
    uint64_t generation;
    std::vector<unsigned char> pixels;
    // Empty on success; otherwise it is shown in place of a new picture, and pixels stays empty.
    std::string message;
};

class Dialog {
  public:
    // Every entry of start must hold a value, because Build dereferences them all. The buffer is
    // read once, here on the calling thread; the worker starts last because it uses source_
    // without a lock.
    Dialog(const DialogInput& input, const SettingValues& start)
        : input_(input),
          values_(start),
          size_(PreviewSizeFor(input.area.width, input.area.height, kPreviewBox)) {
        source_ = ReadSamples(input.buffer, input.area, input.format, size_.width, size_.height);
        worker_ = std::thread([this] { Work(); });
    }
    ~Dialog() {
        {
            // closing_ is set under the mutex so that the worker cannot check it, find it false
            // and then go to sleep after the notification has passed.
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        // Makes the abort check true for a preview under way, so that the join does not have to
        // wait for a complete filter run.
        generation_.fetch_add(1);
        wake_.notify_all();
        worker_.join();
        // The timer has to go before the main loop is run below, or it could still fire and post
        // another job.
        if (timer_ != 0) g_source_remove(timer_);
        // Finished previews still queued for the main loop are dropped by their own callbacks.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    // Blocks until the dialog is closed. The current values are copied back on Cancel too, so the
    // caller has to go by the return value.
    bool Run(SettingValues& values) {
        Build();
        gtk_widget_show_all(window_);
        // Starts the first preview without waiting for a change. It comes after Build because
        // Schedule writes to the status label.
        Schedule();
        bool ok = false;
        for (;;) {
            const gint response = gimp_dialog_run(GIMP_DIALOG(window_));
            if (response == kResponseReset) {
                Show(input_.defaults, true);
            } else if (response == kResponseLoad) {
                Load();
            } else if (response == kResponseSave) {
                Save();
            } else {
                // Cancel, Escape and closing the window all end up here and give false.
                ok = response == GTK_RESPONSE_OK;
                break;
            }
        }
        values = values_;
        gtk_widget_destroy(window_);
        // Tells Finished that the preview and status widgets no longer exist, since results may
        // still arrive until the destructor has finished.
        window_ = nullptr;
        return ok;
    }

  private:
    // Each control gets its starting value before its signal is connected, so building the window
    // does not count as a change. The row in the table equals the setting's index.
    void Build() {
        window_ = gimp_dialog_new("Tone Mapping", "tonemap-gimp", nullptr, GtkDialogFlags(0),
                                  gimp_standard_help_func, nullptr, "_Reset", kResponseReset, "_Load...",
                                  kResponseLoad, "_Save...", kResponseSave, GTK_STOCK_CANCEL,
                                  GTK_RESPONSE_CANCEL, GTK_STOCK_OK, GTK_RESPONSE_OK, nullptr);
        // Enter is OK and Escape Cancel, as in the module's own dialog.
        gtk_dialog_set_default_response(GTK_DIALOG(window_), GTK_RESPONSE_OK);
        gimp_window_set_transient(GTK_WINDOW(window_));
        GtkWidget* box = gtk_hbox_new(FALSE, 12);
        gtk_container_set_border_width(GTK_CONTAINER(box), 12);
        gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(window_))), box, TRUE, TRUE, 0);

        GtkWidget* left = gtk_vbox_new(FALSE, 6);
        gtk_box_pack_start(GTK_BOX(box), left, FALSE, FALSE, 0);
        GtkWidget* frame = gtk_frame_new(nullptr);
        gtk_frame_set_shadow_type(GTK_FRAME(frame), GTK_SHADOW_IN);
        gtk_box_pack_start(GTK_BOX(left), frame, FALSE, FALSE, 0);
        preview_ = gimp_preview_area_new();
        gtk_widget_set_size_request(preview_, size_.width, size_.height);
        gtk_container_add(GTK_CONTAINER(frame), preview_);
        status_ = gtk_label_new("");
        gtk_misc_set_alignment(GTK_MISC(status_), 0.0, 0.5);
        gtk_label_set_line_wrap(GTK_LABEL(status_), TRUE);
        // The width is fixed to the preview's, so a long error message wraps instead of widening
        // the window.
        gtk_widget_set_size_request(status_, size_.width, -1);
        gtk_box_pack_start(GTK_BOX(left), status_, FALSE, FALSE, 0);

        // Three columns because gimp_scale_entry_new fills three: label, slider and number field.
        // The combo box spans the last two and the check box all three.
        GtkWidget* table = gtk_table_new(kSettingCount, 3, FALSE);
        gtk_table_set_col_spacings(GTK_TABLE(table), 6);
        gtk_table_set_row_spacings(GTK_TABLE(table), 4);
        gtk_box_pack_start(GTK_BOX(box), table, TRUE, TRUE, 0);
        for (int i = 0; i < kSettingCount; ++i) {
            const tonemap::SettingOption& s = Settings()[i];
            const std::string tip = Tooltip(i, input_.defaults);
            const double value = Number(*values_[i]);
            if (i == tonemap::kLightSmoothing) {
                GtkWidget* label = gtk_label_new(SettingLabel(i).c_str());
                gtk_misc_set_alignment(GTK_MISC(label), 0.0, 0.5);
                gtk_table_attach(GTK_TABLE(table), label, 0, 1, i, i + 1, GTK_FILL, GTK_FILL, 0, 0);
                GtkWidget* combo = gtk_combo_box_new_text();
                for (const params::SmoothingChoice& choice : params::kLightSmoothingChoices)
                    gtk_combo_box_append_text(GTK_COMBO_BOX(combo), choice.inSentence);
                // Rows count from 0 while the setting starts at its low bound: with a low of -2,
                // the value 0 selects row 2. The choices must therefore be listed in ascending
                // order of value.
                gtk_combo_box_set_active(GTK_COMBO_BOX(combo), static_cast<gint>(value) - s.info->low);
                gimp_help_set_help_data(combo, tip.c_str(), nullptr);
                gtk_table_attach(GTK_TABLE(table), combo, 1, 3, i, i + 1, GTK_FILL, GTK_FILL, 0, 0);
                g_signal_connect(combo, "changed", G_CALLBACK(+[](GtkComboBox* c, gpointer self) {
                                     // Undoes the shift above: row 2 with a low of -2 gives the
                                     // value 0 again.
                                     static_cast<Dialog*>(self)->Changed(
                                         tonemap::kLightSmoothing,
                                         int32_t(gtk_combo_box_get_active(c)) +
                                             Settings()[tonemap::kLightSmoothing].info->low);
                                 }),
                                 this);
                widgets_[i] = combo;
            } else if (i == tonemap::kWrap360) {
                GtkWidget* check = gtk_check_button_new_with_label(SettingLabel(i).c_str());
                gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(check), value != 0);
                gimp_help_set_help_data(check, tip.c_str(), nullptr);
                gtk_table_attach(GTK_TABLE(table), check, 0, 3, i, i + 1, GTK_FILL, GTK_FILL, 0, 0);
                g_signal_connect(check, "toggled", G_CALLBACK(+[](GtkToggleButton* b, gpointer self) {
                                     static_cast<Dialog*>(self)->Changed(
                                         tonemap::kWrap360, int32_t(gtk_toggle_button_get_active(b) ? 1 : 0));
                                 }),
                                 this);
                widgets_[i] = check;
            } else {
                // Whole-number settings show no decimals, gamma two and the other fractional
                // settings three.
                const int digits = !s.isFloat ? 0 : i == tonemap::kGamma ? 2 : 3;
                const double step = !s.isFloat ? 1.0 : i == tonemap::kGamma ? 0.01 : 0.01;
                GtkObject* adjustment = gimp_scale_entry_new(
                    GTK_TABLE(table), 0, i, SettingLabel(i).c_str(), 200, 6, value, s.low, s.high, step,
                    step * 10, digits, TRUE, s.low, s.high, tip.c_str(), nullptr);
                // The handler is a plain function without captures and its one user pointer
                // already carries the dialog, so the setting's index travels on the adjustment.
                g_object_set_data(G_OBJECT(adjustment), "setting", GINT_TO_POINTER(i));
                g_signal_connect(
                    adjustment, "value-changed", G_CALLBACK(+[](GtkAdjustment* a, gpointer self) {
                        const int index = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(a), "setting"));
                        const double v = gtk_adjustment_get_value(a);
                        // The stored type has to match the setting: a double for fractional ones,
                        // an int32_t for the rest. Rounding instead of truncating turns a slider
                        // position of 2.9999 into 3, not 2.
                        if (Settings()[index].isFloat)
                            static_cast<Dialog*>(self)->Changed(index, v);
                        else
                            static_cast<Dialog*>(self)->Changed(index, int32_t(std::lround(v)));
                    }),
                    this);
                adjustments_[i] = GTK_ADJUSTMENT(adjustment);
            }
        }
    }

    // A control moved: keep the value and start the preview once the changes pause.
    void Changed(int index, host_core::DescriptorValue value) {
        values_[index] = value;
        // While Show fills the controls, each one that changes lands here; Show schedules a single
        // preview itself when it is done.
        if (!showing_) Schedule();
    }

    // Puts `values` into the controls (Reset, Load...); `withWrap`: the 360-degree flag too.
    void Show(const SettingValues& values, bool withWrap) {
        showing_ = true;
        for (int i = 0; i < kSettingCount; ++i) {
            // An entry without a value leaves its control alone, and so does the 360-degree flag
            // when the source cannot supply it.
            if (!values[i] || (i == tonemap::kWrap360 && !withWrap)) continue;
            // Stored directly because a control that already shows this value emits no signal, so
            // Changed may not be called for it.
            values_[i] = values[i];
            const double v = Number(*values[i]);
            if (i == tonemap::kLightSmoothing)
                gtk_combo_box_set_active(GTK_COMBO_BOX(widgets_[i]), static_cast<gint>(v) + 2);
            else if (i == tonemap::kWrap360)
                gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(widgets_[i]), v != 0);
            else
                gtk_adjustment_set_value(adjustments_[i], v);
        }
        showing_ = false;
        Schedule();
    }

    // Any preview under way is stale from now on; a new one starts after the delay.
    void Schedule() {
        // Raised at once and not when the timer fires, so that the worker gives up the outdated
        // preview during the delay already.
        generation_.fetch_add(1);
        // Restarting the timer merges a burst of changes: with moves at 0, 100 and 200 ms, one
        // preview is requested at about 350 ms.
        if (timer_ != 0) g_source_remove(timer_);
        timer_ = g_timeout_add(
            kPreviewDelayMs,
            +[](gpointer self) -> gboolean {
                auto* d = static_cast<Dialog*>(self);
                // Returning FALSE removes the source, so its id must be forgotten here; otherwise
                // the next Schedule would try to remove a source that is gone.
                d->timer_ = 0;
                d->Request();
                return FALSE;
            },
            this);
        gtk_label_set_text(GTK_LABEL(status_), "Updating the preview...");
    }

    // Hands the worker a copy of the values with their generation. Both change on the main thread
    // only, so they belong together. A job that has not been picked up yet is overwritten, since
    // only the newest matters.
    void Request() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            request_ = Job{generation_.load(), values_};
        }
        wake_.notify_all();
    }

    // A snapshot for the worker, which thereby never has to read values_ while the controls are
    // changing it.
    struct Job {
        uint64_t generation;
        SettingValues values;
    };

    // The worker: one preview at a time on its own session of the module, stopped by the module's abort
    // check as soon as a newer change (or closing) makes it stale.
    void Work() {
        std::string error;
        // Loaded on the worker, so the window does not wait for it. If loading fails the loop
        // still runs and answers each request with the error.
        std::unique_ptr<host_core::HostSession> session = LoadModule(error);
        // True, meaning stop, as soon as the controls have moved past the job being filtered.
        if (session) session->SetAbortHook([this] { return generation_.load() != running_.load(); });
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return closing_ || request_.has_value(); });
                // Closing takes precedence over a waiting request, which is dropped.
                if (closing_) return;
                job = std::move(*request_);
                // Emptying the slot lets the next wait sleep until there is a new request.
                request_.reset();
            }
            // Must precede RunFilter: the abort check would otherwise compare with the previous
            // job and stop this one at once. If a change came in since the job was taken, the
            // numbers already differ and the run is stopped.
            running_.store(job.generation);
            // Owned by this loop until g_idle_add, then by the callback, whose unique_ptr frees
            // it. The cancelled path never gets that far and deletes it itself.
            auto* result = new PreviewResult{this, job.generation, {}, {}};
            if (!session) {
                result->message = error;
            } else {
                host_core::Document doc = DocumentOf(source_);
                const FilterOutcome outcome = RunFilter(*session, doc, job.values, "the preview");
                // Nothing is reported, because a newer request or the closing of the dialog is
                // what stopped the run.
                if (outcome.cancelled) {
                    delete result;
                    continue;
                }
                if (outcome.ok) {
                    // The result goes into a copy, as source_ has to keep the unfiltered samples
                    // for the next preview.
                    Samples shown = source_;
                    TakeColour(doc, shown);
                    result->pixels = DisplayBytes(shown);
                } else {
                    result->message = outcome.message;
                }
            }
            // GTK may be used from the main thread only; g_idle_add can be called from another
            // thread and runs the callback in the main loop.
            g_idle_add(
                +[](gpointer data) -> gboolean {
                    std::unique_ptr<PreviewResult> r(static_cast<PreviewResult*>(data));
                    r->dialog->Finished(*r);
                    return FALSE;
                },
                result);
        }
    }

    void Finished(const PreviewResult& r);

    void Load() {
        GtkWidget* chooser = gtk_file_chooser_dialog_new(
            "Load Tone Mapping Settings", GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_OPEN, GTK_STOCK_CANCEL,
            GTK_RESPONSE_CANCEL, GTK_STOCK_OPEN, GTK_RESPONSE_ACCEPT, nullptr);
        AddXmpFilter(chooser);
        if (!folder_.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder_.c_str());
        if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
            const std::string file = ChosenFile(chooser);
            // Destroyed before the file is read, so that a message from LoadFile does not appear
            // behind or beside an open chooser.
            gtk_widget_destroy(chooser);
            LoadFile(file);
            return;
        }
        gtk_widget_destroy(chooser);
    }

    // Checks the file completely before touching the controls, so a rejected file leaves the
    // settings as they were.
    void LoadFile(const std::string& file) {
        ToneMappingParameters p{};
        const int result = LoadSettingsFile(file, p);
        // Only a positive result counts as loaded; zero and negative ones are turned into a
        // message.
        if (result <= 0) {
            Tell("Cannot load '" + file + "': " + tonemap::PresetLoadMessage(result));
            return;
        }
        // A second read, made just for the report: it tells whether the closing element was found.
        // The settings it yields are not used.
        XmpSettings ignored{};
        XmpReadReport report;
        ReadXmpSettingsReport(file, kXmpMethodGradientDomain, ignored, report);
        if (!report.closed) {
            Tell("Cannot load '" + file +
                 "': it is cut off before its closing element (truncated or "
                 "damaged); nothing was loaded.");
            return;
        }
        SettingValues loaded = tonemap::ValuesFromParameters(p, false);
        // Changes loaded in place and returns a note for each adjustment, which the user sees once
        // the controls are updated.
        const std::vector<std::string> notes = tonemap::ClampToRanges(loaded);
        // Settings files do not hold the 360-degree flag, so the dialog keeps its present one.
        Show(loaded, false);
        std::string text;
        for (const std::string& n : notes) text += n + "\n";
        if (!text.empty()) Tell("'" + file + "':\n" + text);
    }

    // Writes the values as they stand in the controls, whether or not their preview has finished.
    void Save() {
        GtkWidget* chooser = gtk_file_chooser_dialog_new(
            "Save Tone Mapping Settings", GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SAVE, GTK_STOCK_CANCEL,
            GTK_RESPONSE_CANCEL, GTK_STOCK_SAVE, GTK_RESPONSE_ACCEPT, nullptr);
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), "Tone Mapping.xmp");
        AddXmpFilter(chooser);
        if (!folder_.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder_.c_str());
        std::string file;
        if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) file = ChosenFile(chooser);
        gtk_widget_destroy(chooser);
        // Covers both Cancel and a chooser that returned no file name.
        if (file.empty()) return;
        if (SaveSettingsFile(file, tonemap::ParametersFromValues(values_)) != kXmpWriteOk)
            Tell("Cannot write '" + file + "': check that its folder exists and is writable.");
        else if (std::get<int32_t>(*values_[tonemap::kWrap360]) != 0)
            Tell("'" + file + "' was written; settings files do not hold the 360-degree flag.");
    }

    // The chosen file; its folder is where the next Load... or Save... starts.
    std::string ChosenFile(GtkWidget* chooser) {
        // GTK returns a newly allocated string or null; null becomes an empty string, and g_free
        // accepts either.
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        const std::string file = name != nullptr ? name : "";
        g_free(name);
        gchar* folder = g_path_get_dirname(file.c_str());
        folder_ = folder;
        g_free(folder);
        return file;
    }

    // Both spellings of the extension are listed because pattern matching can depend on case. The
    // chooser takes over the filters, so they are not released here.
    static void AddXmpFilter(GtkWidget* chooser) {
        GtkFileFilter* xmp = gtk_file_filter_new();
        gtk_file_filter_set_name(xmp, "Settings files (*.xmp)");
        gtk_file_filter_add_pattern(xmp, "*.xmp");
        gtk_file_filter_add_pattern(xmp, "*.XMP");
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), xmp);
        GtkFileFilter* all = gtk_file_filter_new();
        gtk_file_filter_set_name(all, "All files");
        gtk_file_filter_add_pattern(all, "*");
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), all);
    }

    // Waits for the user in a nested main loop, in which preview timers and results go on being
    // handled. The text goes through "%s" because a file name may contain percent signs.
    void Tell(const std::string& text) {
        GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                                GTK_BUTTONS_CLOSE, "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(box), "Tone Mapping Settings");
        gtk_dialog_run(GTK_DIALOG(box));
        gtk_widget_destroy(box);
    }

    DialogInput input_;
    // What the controls show; used on the main thread only, with the worker receiving copies.
    SettingValues values_;
    PreviewSize size_;
    Samples source_;  // the area reduced to the preview's size

    // Null before Build and again once Run has destroyed the window.
    GtkWidget* window_ = nullptr;
    GtkWidget* preview_ = nullptr;
    GtkWidget* status_ = nullptr;
    // Filled just for the combo box and the check box; the slots of the other settings stay null
    // and have their entry in adjustments_.
    GtkWidget* widgets_[kSettingCount] = {};
    GtkAdjustment* adjustments_[kSettingCount] = {};
    bool showing_ = false;
    // Zero when no preview is waiting for its delay to pass.
    guint timer_ = 0;
    std::string folder_;  // of the last settings file

    std::atomic<uint64_t> generation_{0};  // of the values the controls show
    std::atomic<uint64_t> running_{0};     // of the preview under way
    // Guards request_ and closing_, the two things the worker waits for.
    std::mutex mutex_;
    std::condition_variable wake_;
    // One slot, not a queue: a newer request replaces an older one.
    std::optional<Job> request_;
    bool closing_ = false;
    std::thread worker_;
};

// Runs on the main thread from the idle callback. A failure changes the status text only and
// leaves the last good picture in place.
void Dialog::Finished(const PreviewResult& r) {
    // Stale, or the window is gone.
    if (window_ == nullptr || r.generation != generation_.load()) return;
    if (!r.message.empty()) {
        gtk_label_set_text(GTK_LABEL(status_), r.message.c_str());
        return;
    }
    // Has to agree with the bytes made by DisplayBytes. Rows follow each other without padding, so
    // a 400-pixel row takes 1600 bytes with alpha and 1200 without.
    const int channels = input_.format.alpha ? 4 : 3;
    gimp_preview_area_draw(GIMP_PREVIEW_AREA(preview_), 0, 0, size_.width, size_.height,
                           input_.format.alpha ? GIMP_RGBA_IMAGE : GIMP_RGB_IMAGE, r.pixels.data(),
                           size_.width * channels);
    const bool reduced = size_.width != input_.area.width;
    gtk_label_set_text(GTK_LABEL(status_), reduced ? "Preview of the whole area, reduced." : "Preview.");
}

}  // namespace

// GTK has to be initialised before the first widget is made. The dialog is a local object, so its
// destructor has joined the worker by the time the caller gets control back.
bool RunDialog(const DialogInput& input, SettingValues& values) {
    gimp_ui_init("tonemap-gimp", TRUE);
    Dialog dialog(input, values);
    return dialog.Run(values);
}

}  // namespace gimp
