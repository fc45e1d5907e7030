/* The floor for the start-up benchmark: the least a GTK 3 + WebKitGTK 4.1
 * program does to show a blank page in a 440x340 window, under the same
 * hardware-acceleration policy as zavri (no GPU compositing), so that the two
 * differ only in what zavri itself adds.
 *
 * ZAVRI_BENCH=1: prints "ZAVRI_FIRST_FRAME <monotonic-ms>" on stderr when the
 * page's first rendered frame reaches the host (same definition as zavri).
 * ZAVRI_AUTOMATION=1 with WEBKIT_INSPECTOR_SERVER set: hands the existing view
 * to a WebDriver session, the way zavri does, so the e2e harness can be
 * checked against it.
 *
 * Build: gcc -O2 floor.c -o floor $(pkg-config --cflags --libs webkit2gtk-4.1)
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char *const kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>floor</title></head>"
    "<body></body></html>";

/* Same first-frame definition as zavri: two animation frames after "load". */
static const char *const kBenchScript =
    "window.addEventListener(\"load\", () => {"
    "  requestAnimationFrame(() => requestAnimationFrame(() =>"
    "    window.webkit.messageHandlers.zavriBench.postMessage(\"frame\")));"
    "});";

static WebKitWebView *g_view;
static gboolean g_frame_reported;

static void on_bench_message(WebKitUserContentManager *m, gpointer value, gpointer u) {
    (void)m; (void)value; (void)u;
    if (g_frame_reported)
        return;
    g_frame_reported = TRUE;
    fprintf(stderr, "ZAVRI_FIRST_FRAME %.3f\n", g_get_monotonic_time() / 1000.0);
    fflush(stderr);
}

static WebKitWebView *on_create_web_view(WebKitAutomationSession *s, gpointer u) {
    (void)s; (void)u;
    return g_view;
}

static void on_automation_started(WebKitWebContext *ctx, WebKitAutomationSession *session, gpointer u) {
    (void)ctx; (void)u;
    WebKitApplicationInfo *info = webkit_application_info_new();
    webkit_application_info_set_name(info, "floor");
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), NULL);
}

static gboolean env_is(const char *name, const char *value) {
    const char *v = g_getenv(name);
    return v && strcmp(v, value) == 0;
}

int main(int argc, char **argv) {
    gtk_init(&argc, &argv);

    gboolean automation = env_is("ZAVRI_AUTOMATION", "1") && g_getenv("WEBKIT_INSPECTOR_SERVER");
    WebKitWebContext *ctx = webkit_web_context_get_default();
    if (automation) {
        webkit_web_context_set_automation_allowed(ctx, TRUE);
        g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), NULL);
    }

    WebKitUserContentManager *ucm = webkit_user_content_manager_new();
    if (env_is("ZAVRI_BENCH", "1")) {
        WebKitUserScript *script = webkit_user_script_new(
            kBenchScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
        webkit_user_content_manager_add_script(ucm, script);
        webkit_user_script_unref(script);
        webkit_user_content_manager_register_script_message_handler(ucm, "zavriBench");
        g_signal_connect(ucm, "script-message-received::zavriBench", G_CALLBACK(on_bench_message), NULL);
    }

    WebKitSettings *settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,
                                          "web-context", ctx,
                                          "user-content-manager", ucm,
                                          "settings", settings,
                                          "is-controlled-by-automation", automation,
                                          NULL));
    g_object_unref(settings);

    GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), "floor");
    gtk_window_set_default_size(GTK_WINDOW(win), 440, 340);
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(g_view));
    /* An optional URL replaces the blank page (the benchmark's static copy of zavri's idle view). */
    if (argc > 1)
        webkit_web_view_load_uri(g_view, argv[1]);
    else
        webkit_web_view_load_html(g_view, kPage, "about:blank");
    gtk_widget_show_all(win);

    gtk_main();
    return 0;
}
