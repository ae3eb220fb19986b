// SPDX-License-Identifier: Apache-2.0
#include "routes.hpp"

#include "assets.hpp"
#include "pages.hpp"
#include "static_files.hpp"

void registerRoutes(Router& router, const TemplateSet& templates) {
  router.handle("/static/", staticHandler(staticFiles));
  router.handle("/", defaultHandler(templates));
  router.handle("/error/", errorHandler(templates));
  router.handle("/maintenance", maintenanceHandler(templates));
  router.handleFirst(askedByProxy, proxyPageHandler(templates));
}
