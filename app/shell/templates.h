// The document templates of Morvik, created at start-up in the order
// ai, dio, replay, ao.
#pragma once

namespace morvik {

class CMorvikApp;

bool CreateMorvikTemplates(CMorvikApp& app);

}  // namespace morvik
