# Application information fixed at build time.
set(CV_APP_NAME "Corvane Mail Export" CACHE STRING "Product name")
set(CV_APP_VERSION "${PROJECT_VERSION}" CACHE STRING "Product version")
set(CV_BUILD_NUMBER "1" CACHE STRING "Build number")
# Placeholders until the product has a real domain and support address.
set(CV_PRODUCT_DOMAIN "corvane.invalid" CACHE STRING "Product domain")
set(CV_SUPPORT_ADDRESS "" CACHE STRING "Support e-mail address offered in the log and alerts; empty offers none")
string(TIMESTAMP CV_BUILD_DATE "%Y-%m-%d" UTC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/BuildInfo.h.in
               ${PROJECT_BINARY_DIR}/generated/BuildInfo.h @ONLY)
