/*
 * Adapts the core backend to the MappingRows interface. Every call goes straight to one backend
 * method, and its value or error comes back unchanged. Nothing is cached or locked here, so
 * transactions and thread-safety are entirely the backend's.
 */
#include "internal/fts/index/mapping_rows.h"

namespace korvid::fts::index {
namespace {

class CoreMappingRows final : public MappingRows {
 public:
  explicit CoreMappingRows(backends::CoreBackend& core) : core_(core) {}

  Result<std::optional<tables::FTSMapping>> Active() override {
    return core_.GetActiveFTSMappingSetting();
  }
  Result<std::vector<tables::FTSMapping>> Inactive() override {
    return core_.GetInactiveFTSMappingSettings();
  }
  Status UpdateLanguage(std::int64_t id, std::string_view language) override {
    return core_.UpdateFTSMappingLanguage(id, language);
  }
  Status MarkError(std::int64_t id, std::string_view text) override {
    return core_.MarkFTSMappingSettingError(id, text);
  }
  Status Delete(std::int64_t id) override { return core_.DeleteFTSMappingSetting(id); }

  // before_commit is handed on and never called here; when it runs relative to the commit is up to
  // the backend.
  Result<std::int64_t> ReplaceActive(
      std::string_view language, std::string_view analyzer, std::int64_t version,
      std::int64_t previous_id, const std::function<Status(std::int64_t)>& before_commit) override {
    return core_.ReplaceActiveFTSMappingSetting(language, analyzer, version, previous_id,
                                                before_commit);
  }
  Status SwapActive(std::int64_t activate_id, std::int64_t deactivate_id) override {
    return core_.SwapActiveFTSMappingSetting(activate_id, deactivate_id);
  }

 private:
  // Borrowed, not owned: destroying this object leaves the backend as it is.
  backends::CoreBackend& core_;
};

}  // namespace

std::unique_ptr<MappingRows> NewCoreMappingRows(backends::CoreBackend& core) {
  return std::make_unique<CoreMappingRows>(core);
}

}  // namespace korvid::fts::index
