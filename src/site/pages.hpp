// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string_view>

#include "message.hpp"
#include "template.hpp"

// The data of the default and maintenance pages: the host the request named, as received.
struct NonErrorPageData {
  std::string_view Hostname;
};

// The data of an error page.
struct ErrorPageData {
  std::int64_t StatusCode = 0;
  std::string_view Title;
  std::string_view Description;
};

FieldSource fieldsOf(const NonErrorPageData& data);
FieldSource fieldsOf(const ErrorPageData& data);

// Handlers for "/" and "/maintenance": status 200 and the page naming the request's host.
Handler defaultHandler(const TemplateSet& templates);
Handler maintenanceHandler(const TemplateSet& templates);

// Handler for "/error/": the status named by the path's last element, and its page.
Handler errorHandler(const TemplateSet& templates);

// Whether a request is one a proxy asks with X-Code for a page in place of another's answer:
// any but the stylesheet's.
bool askedByProxy(const Request& r);

// Handler for what askedByProxy() picks: the error page of the X-Code's status (askedStatus),
// with its stylesheet inline; but for a 404 without the fields of an application's error,
// the "Does not exist" page for the Host, with status 404.
Handler proxyPageHandler(const TemplateSet& templates);

// The status an error page path asks for: the three digits left after removing "/error/" and
// ".html" once each, or 503 when what is left is anything else.
std::int64_t errorStatusFromPath(std::string_view path);
