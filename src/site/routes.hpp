// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "router.hpp"
#include "template.hpp"

// Fills the route table in its fixed order: the stylesheet, the default page, the error pages
// and the maintenance page.
void registerRoutes(Router& router, const TemplateSet& templates);
