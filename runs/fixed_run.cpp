#include "runs/fixed_run.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "util/byte_buffer.h"
#include "audio/decode_ahead.h"
#include "core/inputs.h"
#include "util/json.h"
#include "runs/run_common.h"
#include "core/segment_extractor.h"

namespace corvane {

const OptionBindings<FixedSettings>& FixedSettings::bindings() {
    using S = FixedSettings;
    // Not given, the hop is the duration (bound first): the windows lie side by side.
    OptionBinding<S> hop{&HOP_OPTION,
                         [](const OptionValue& v, S& s) { s.hop_sec = v.on ? v.numbers.at(0) : s.duration_sec; },
                         [](const S& s) { return OptionValue{true, {s.hop_sec}, {}}; }};
    static const OptionBindings<S> table(
        {
            bind<S>(FIXED_DURATION_OPTION, &S::duration_sec),
            hop,
            bind<S>(SILENCE_THRESH_OPTION, &S::silence_thresh_dbfs),
        },
        common_bindings());
    return table;
}

FixedRunTotals run_fixed_length(const std::vector<std::string>& audio_files,
                                const std::string& run_dir, const FixedSettings& settings,
                                const RunCallbacks& callbacks) {
    FixedRunTotals totals;
    FixedLengthOptions options;
    static_cast<ExcerptOptions&>(options) = excerpt_options(settings);
    options.hop_sec = settings.hop_sec;
    if (settings.silence_thresh_dbfs) options.silence_thresh_dbfs = *settings.silence_thresh_dbfs;

    // The next file is decoded while this one is cut. Not when resampling, which already runs
    // two programs per file.
    std::optional<DecodeAhead> ahead;
    if (!options.target_sample_rate || *options.target_sample_rate == 0) {
        ahead.emplace(audio_files, [mono = options.force_mono](const std::string& path) {
            return load_processed_audio(path, std::nullopt, mono);
        });
    }
    std::size_t file_index = 0;
    if (ahead) options.load_audio = [&](const std::string&) { return ahead->take(file_index); };
    auto report = make_report_recorder(settings, run_dir, std::string(FIXED_MODE.name), settings_json(settings),
                                       audio_files, callbacks);

    FileLoopOutcome outcome = run_file_loop(
        audio_files, run_dir, settings, callbacks,
        [&](const std::string& path, const FileContext& file) {
            file_index = file.index;
            use_file_context(options, file, path);
            options.on_progress = file.progress;
            SegmentResult result =
                extract_fixed_length_segments(path, file.corpus_dir, settings.duration_sec, options);
            // No record and no short tail: not even a millisecond was decoded. An empty file, or
            // a damaged one of which the decoder recovered nothing, fails as region mode's does.
            if (result.records.empty() && !result.dropped_short_tail)
                throw std::runtime_error(path + ": the file holds no audio");
            return result;
        },
        [&](const std::string& path, const FileContext& file, const SegmentResult& result) {
            totals.total_written += result.segments_written;
            totals.total_silent += result.segments_skipped_silent;
            totals.total_other += result.segments_skipped_duplicate + result.segments_skipped_other;
            std::string tail_note =
                result.dropped_short_tail ? " (dropped short trailing remainder)" : "";
            return base_name(path) + split_note(file.split_label) + ": wrote " +
                   std::to_string(result.segments_written) + ", skipped " +
                   std::to_string(result.segments_skipped_silent) + " silent, " +
                   std::to_string(result.segments_skipped_duplicate) + " duplicate, " +
                   std::to_string(result.segments_skipped_other) + " not selected" + tail_note;
        },
        report.get());
    ahead.reset();  // a stopped run may have left a decode under way
    release_cached_pages();
    record_outcome(outcome, totals);
    return totals;
}

}  // namespace corvane
