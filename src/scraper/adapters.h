// The tenant components and the telemeter seen through the scraper's seams,
// for start-up to hand to the check updater.
#pragma once

#include <memory>

#include "cals/cals.h"
#include "labelmode/labelmode.h"
#include "limits/limits.h"
#include "scraper/seams.h"
#include "telemetry/telemetry.h"

namespace scraper {

std::shared_ptr<LabelsLimiter> LabelsLimiterFrom(std::shared_ptr<limits::TenantLimits> limits);
std::shared_ptr<TenantLabelMode> TenantLabelModeFrom(std::shared_ptr<labelmode::LabelMode> mode);
std::shared_ptr<TenantCals> TenantCalsFrom(std::shared_ptr<cals::CostAttributionLabels> cals);
std::shared_ptr<Telemeter> TelemeterFrom(std::shared_ptr<telemetry::Telemeter> telemeter);

}  // namespace scraper
