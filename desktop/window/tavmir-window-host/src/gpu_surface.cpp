// The GL side: the compositing shader, the probe of GpuContext::create and the window
// surface on a GtkGLArea.

#include <epoxy/gl.h>
#include <gtk/gtk.h>

#include <map>
#include <vector>

#include <fmt/format.h>

#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_window_host/gpu.hpp"

namespace tavmir_window::gpu {

namespace {

constexpr std::string_view kSurfaceTarget = "tavmir_window::gpu";

constexpr const char* kVertexShader = R"(#version 330 core
layout(location = 0) in vec4 position;
layout(location = 1) in uint channel;
layout(location = 2) in uint is_nv12;
layout(location = 3) in uint is_dark_mode;
flat out uint v_channel;
flat out uint v_is_nv12;
flat out uint v_is_dark_mode;
void main() {
  gl_Position = vec4(position.x, position.y, 0.0, 1.0);
  v_channel = channel;
  v_is_nv12 = is_nv12;
  v_is_dark_mode = is_dark_mode;
}
)";

// Pixel positions are taken from the top-left corner, as the frame places are.
constexpr const char* kFragmentShader = R"(#version 330 core
struct FrameMetadata {
  vec2 position;
  vec2 size;
};
layout(std140) uniform FramesMetadata {
  FrameMetadata frames_metadata[8];
};
uniform float framebuffer_height;
uniform sampler2D t_diffuse1;
uniform sampler2D t_diffuse1_secondary;
uniform sampler2D t_diffuse2;
uniform sampler2D t_diffuse2_secondary;
uniform sampler2D t_diffuse3;
uniform sampler2D t_diffuse3_secondary;
uniform sampler2D t_diffuse4;
uniform sampler2D t_diffuse4_secondary;
uniform sampler2D t_diffuse5;
uniform sampler2D t_diffuse5_secondary;
uniform sampler2D t_diffuse6;
uniform sampler2D t_diffuse6_secondary;
uniform sampler2D t_diffuse7;
uniform sampler2D t_diffuse7_secondary;
uniform sampler2D t_diffuse8;
uniform sampler2D t_diffuse8_secondary;
flat in uint v_channel;
flat in uint v_is_nv12;
flat in uint v_is_dark_mode;
out vec4 color;

vec4 sample_texture(sampler2D primary, sampler2D secondary, vec2 uv, uint is_nv12) {
  if (is_nv12 == 1u) {
    float y = textureLod(primary, uv, 0.0).r - 0.06274509804;
    vec2 chroma = textureLod(secondary, uv, 0.0).rg;
    float u = chroma.r - 0.5;
    float v = chroma.g - 0.5;
    return vec4(1.164 * y + 1.596 * v, 1.164 * y - 0.392 * u - 0.813 * v, 1.164 * y + 2.017 * u, 1.0);
  }
  return textureLod(primary, uv, 0.0);
}

void main() {
  vec2 p = vec2(gl_FragCoord.x, framebuffer_height - gl_FragCoord.y);
  FrameMetadata m = frames_metadata[min(v_channel, 7u)];
  float u = (p.x - m.position.x) / m.size.x;
  float v = (p.y - m.position.y) / m.size.y;
  if (u < 0.0 || v < 0.0 || u > 1.0 || v > 1.0) {
    if (v_is_dark_mode == 1u) {
      color = vec4(0.09019607843, 0.09019607843, 0.09019607843, 1.0);
    } else {
      color = vec4(0.96484375, 0.973, 0.96484375, 1.0);
    }
    return;
  }
  vec2 uv = vec2(u, v);
  switch (v_channel) {
    case 0u: color = sample_texture(t_diffuse1, t_diffuse1_secondary, uv, v_is_nv12); break;
    case 1u: color = sample_texture(t_diffuse2, t_diffuse2_secondary, uv, v_is_nv12); break;
    case 2u: color = sample_texture(t_diffuse3, t_diffuse3_secondary, uv, v_is_nv12); break;
    case 3u: color = sample_texture(t_diffuse4, t_diffuse4_secondary, uv, v_is_nv12); break;
    case 4u: color = sample_texture(t_diffuse5, t_diffuse5_secondary, uv, v_is_nv12); break;
    case 5u: color = sample_texture(t_diffuse6, t_diffuse6_secondary, uv, v_is_nv12); break;
    case 6u: color = sample_texture(t_diffuse7, t_diffuse7_secondary, uv, v_is_nv12); break;
    case 7u: color = sample_texture(t_diffuse8, t_diffuse8_secondary, uv, v_is_nv12); break;
    default: color = vec4(0.0, 0.0, 1.0, 1.0); break;
  }
}
)";

GLuint compile(GLenum type, const char* source) {
  GLuint shader = glCreateShader(type);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    char log[2048] = {};
    glGetShaderInfoLog(shader, sizeof log - 1, nullptr, log);
    glDeleteShader(shader);
    throw tavmir::Error(fmt::format("the compositing shader does not compile: {}", log));
  }
  return shader;
}

// The linked program, its samplers on units 0 to 15 (slot k's primary on 2k, its secondary
// on 2k + 1) and its frame places on uniform block binding 0.
GLuint build_program() {
  GLuint vs = compile(GL_VERTEX_SHADER, kVertexShader);
  GLuint fs = 0;
  try {
    fs = compile(GL_FRAGMENT_SHADER, kFragmentShader);
  } catch (...) {
    glDeleteShader(vs);
    throw;
  }
  GLuint program = glCreateProgram();
  glAttachShader(program, vs);
  glAttachShader(program, fs);
  glLinkProgram(program);
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok != GL_TRUE) {
    char log[2048] = {};
    glGetProgramInfoLog(program, sizeof log - 1, nullptr, log);
    glDeleteProgram(program);
    throw tavmir::Error(fmt::format("the compositing shader does not link: {}", log));
  }
  glUseProgram(program);
  for (int k = 0; k < static_cast<int>(kMaxSlots); ++k) {
    glUniform1i(glGetUniformLocation(program, fmt::format("t_diffuse{}", k + 1).c_str()), 2 * k);
    glUniform1i(glGetUniformLocation(program, fmt::format("t_diffuse{}_secondary", k + 1).c_str()), 2 * k + 1);
  }
  glUniformBlockBinding(program, glGetUniformBlockIndex(program, "FramesMetadata"), 0);
  glUseProgram(0);
  return program;
}

struct GlFormat {
  GLint internal;
  GLenum format;
};

GlFormat primary_format(VideoSampleFormat format) {
  switch (format) {
    case VideoSampleFormat::BGRA: return {GL_RGBA8, GL_BGRA};
    case VideoSampleFormat::RGBA: return {GL_RGBA8, GL_RGBA};
    case VideoSampleFormat::NV12: return {GL_R8, GL_RED};
  }
  return {GL_RGBA8, GL_RGBA};
}

// A 2D texture of one level, filled from `pixels` in tight rows (zeros when empty).
GLuint make_texture(GlFormat format, std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, format.internal, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0,
               format.format, GL_UNSIGNED_BYTE, pixels);
  return texture;
}

// Realizes the widget's ancestors one by one from its toplevel down, then the widget.
// Realizing the area alone realizes them from inside its own realize: the browser view
// realizes itself (and so the overlay) when its toplevel is realized, the overlay is then
// realized a second time and takes a second hold of the toplevel's GdkWindow. That window
// would outlive its widget, and with it its GL drawables and their shared-memory buffers,
// here and in the X server.
void realize_from_the_top(GtkWidget* widget) {
  std::vector<GtkWidget*> chain;
  for (GtkWidget* w = widget; w != nullptr; w = gtk_widget_get_parent(w)) chain.push_back(w);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) gtk_widget_realize(*it);
}

// A window with a GL area composes its frame with GL: at the end of the paint GTK binds
// the cairo surface that the widgets drew into as a texture of its X pixmap. What cairo
// still holds back of that drawing (an image painted over the whole window, as newer
// browser views paint their page) is not in the pixmap then, and only the area's frame
// would show. So the window's drawing is flushed once every widget has drawn.
gboolean flush_window_drawing(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_surface_flush(cairo_get_target(cr));
  return FALSE;
}

}  // namespace

std::shared_ptr<GpuContext> GpuContext::create() {
  // A hidden window lends its GL context; what works there works in every window.
  GtkWidget* probe = gtk_window_new(GTK_WINDOW_POPUP);
  g_object_ref_sink(probe);
  gtk_widget_realize(probe);
  GError* error = nullptr;
  GdkGLContext* gl = nullptr;
  GdkWindow* native = gtk_widget_get_window(probe);
  if (native != nullptr) gl = gdk_window_create_gl_context(native, &error);
  if (gl != nullptr) {
    gdk_gl_context_set_required_version(gl, 3, 3);
    if (!gdk_gl_context_realize(gl, &error)) g_clear_object(&gl);
  }
  auto finish = [&] {
    if (gl != nullptr) {
      gdk_gl_context_clear_current();
      g_object_unref(gl);
    }
    gtk_widget_destroy(probe);
    g_object_unref(probe);
  };
  if (gl == nullptr) {
    std::string reason = error != nullptr ? error->message : "the display offers no GL";
    if (error != nullptr) g_error_free(error);
    finish();
    throw tavmir::Error(reason).context("failed to create GPU adapter");
  }
  gdk_gl_context_make_current(gl);
  GLint max_size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  try {
    glDeleteProgram(build_program());
  } catch (const std::exception&) {
    finish();
    throw;
  }
  finish();
  return std::make_shared<GpuContext>(max_size);
}

// ---------------------------------------------------------------------------------------

struct WindowSurface::State {
  std::shared_ptr<GpuContext> context;
  std::uint64_t id = 0;
  GtkWidget* area = nullptr;
  std::map<std::string, ipc::FramebufferView> views;  // byte order of the names: slot order
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
  bool dark = false;
  std::uint64_t frames = 0;

  // GL objects of the area's context, while it is realized.
  bool ready = false;
  GLuint program = 0;
  GLint height_location = -1;
  GLuint vao = 0;
  GLuint vertex_buffer = 0;
  GLuint metadata_buffer = 0;
  GLuint sampler = 0;
  GLuint dummy_primary = 0;
  GLuint dummy_secondary = 0;
  // This surface's copies of the channel records it shows.
  struct Uploaded {
    std::uint64_t id = 0;
    std::uint64_t generation = 0;
    GLuint primary = 0;
    GLuint secondary = 0;
  };
  std::map<std::string, Uploaded> uploaded;

  void read_size() {
    const int scale_factor = gtk_widget_get_scale_factor(area);
    scale = scale_factor > 0 ? scale_factor : 1;
    width = static_cast<std::uint32_t>(std::max(0, gtk_widget_get_allocated_width(area) * scale_factor));
    height = static_cast<std::uint32_t>(std::max(0, gtk_widget_get_allocated_height(area) * scale_factor));
  }

  void drop_upload(Uploaded& u) {
    glDeleteTextures(1, &u.primary);
    glDeleteTextures(1, &u.secondary);
  }

  void make_objects() {
    gtk_gl_area_make_current(GTK_GL_AREA(area));
    if (gtk_gl_area_get_error(GTK_GL_AREA(area)) != nullptr) return;
    try {
      program = build_program();
    } catch (const std::exception&) {
      tavmir_log::error(kSurfaceTarget, "Unable to prepare window surface: {:#}", tavmir::Error::from_current());
      return;
    }
    height_location = glGetUniformLocation(program, "framebuffer_height");
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glGenBuffers(1, &vertex_buffer);
    glBindBuffer(GL_ARRAY_BUFFER, vertex_buffer);
    std::vector<std::uint8_t> zeros(kMaxSlots * 6 * sizeof(VertexInput), 0);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(zeros.size()), zeros.data(), GL_DYNAMIC_DRAW);
    constexpr GLsizei stride = sizeof(VertexInput);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<const void*>(0));
    for (GLuint i = 1; i <= 3; ++i) {
      glEnableVertexAttribArray(i);
      glVertexAttribIPointer(i, 1, GL_UNSIGNED_INT, stride, reinterpret_cast<const void*>(std::uintptr_t{12 + 4 * i}));
    }
    glBindVertexArray(0);
    glGenBuffers(1, &metadata_buffer);
    glBindBuffer(GL_UNIFORM_BUFFER, metadata_buffer);
    glBufferData(GL_UNIFORM_BUFFER, kMaxSlots * sizeof(FrameMetadata), zeros.data(), GL_DYNAMIC_DRAW);
    glBindBuffer(GL_UNIFORM_BUFFER, 0);
    glGenSamplers(1, &sampler);
    glSamplerParameteri(sampler, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glSamplerParameteri(sampler, GL_TEXTURE_WRAP_T, GL_REPEAT);
    glSamplerParameteri(sampler, GL_TEXTURE_WRAP_R, GL_REPEAT);
    // One level only: linear between levels is linear.
    glSamplerParameteri(sampler, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glSamplerParameteri(sampler, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glSamplerParameterf(sampler, GL_TEXTURE_MIN_LOD, 0.0f);
    glSamplerParameterf(sampler, GL_TEXTURE_MAX_LOD, 32.0f);
    const std::vector<std::uint8_t> clear(4 * 4 * 4, 0);
    dummy_primary = make_texture({GL_RGBA8, GL_RGBA}, 4, 4, clear.data());
    dummy_secondary = make_texture({GL_RGBA8, GL_RGBA}, 4, 4, clear.data());
    ready = true;
  }

  void free_objects() {
    if (!ready) return;
    gtk_gl_area_make_current(GTK_GL_AREA(area));
    for (auto& [name, u] : uploaded) drop_upload(u);
    uploaded.clear();
    glDeleteTextures(1, &dummy_primary);
    glDeleteTextures(1, &dummy_secondary);
    glDeleteSamplers(1, &sampler);
    glDeleteBuffers(1, &metadata_buffer);
    glDeleteBuffers(1, &vertex_buffer);
    glDeleteVertexArrays(1, &vao);
    glDeleteProgram(program);
    ready = false;
  }

  // This surface's textures of a channel, brought up to the channel's latest frame.
  const Uploaded& upload(const std::string& name, const ChannelTexture& record) {
    auto& u = uploaded[name];
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    if (u.id != record.id) {
      drop_upload(u);
      u = Uploaded{record.id, record.generation};
      const bool nv12 = record.format == VideoSampleFormat::NV12;
      u.primary = make_texture(primary_format(record.format), record.width, record.height, record.primary.data());
      if (nv12) {
        u.secondary = make_texture({GL_RG8, GL_RG}, record.width / 2, record.height / 2, record.secondary.data());
      } else {
        const std::vector<std::uint8_t> clear(4 * 4, 0);
        u.secondary = make_texture({GL_R8, GL_RED}, 4, 4, clear.data());
      }
    } else if (u.generation != record.generation) {
      u.generation = record.generation;
      glBindTexture(GL_TEXTURE_2D, u.primary);
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(record.width), static_cast<GLsizei>(record.height),
                      primary_format(record.format).format, GL_UNSIGNED_BYTE, record.primary.data());
      if (record.format == VideoSampleFormat::NV12) {
        glBindTexture(GL_TEXTURE_2D, u.secondary);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(record.width / 2),
                        static_cast<GLsizei>(record.height / 2), GL_RG, GL_UNSIGNED_BYTE, record.secondary.data());
      }
    }
    return u;
  }

  // The area's texture, which GTK makes RGBA at each new size, made RGB: the frames' own
  // alpha stays out of it, and GTK composes the area as a copy rather than as a blend.
  void make_buffer_opaque() {
    GLint type = GL_NONE;
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE,
                                          &type);
    if (type != GL_TEXTURE) return;
    GLint name = 0;
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME,
                                          &name);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(name));
    GLint alpha = 0, w = 0, h = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_ALPHA_SIZE, &alpha);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
    if (alpha != 0) glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB8, w, h, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
  }

  void render() {
    if (!ready) throw tavmir::Error("the surface has no GL objects");
    make_buffer_opaque();
    // Copies of channels this surface no longer shows, or that were dropped, go first.
    for (auto it = uploaded.begin(); it != uploaded.end();) {
      const ChannelTexture* record = context->channel_texture(it->first);
      if (!views.contains(it->first) || record == nullptr || record->id != it->second.id) {
        drop_upload(it->second);
        it = uploaded.erase(it);
      } else {
        ++it;
      }
    }
    std::vector<ipc::FramebufferView> ordered;
    ordered.reserve(views.size());
    for (const auto& [name, view] : views) ordered.push_back(view);
    std::array<SlotTexture, kMaxSlots> slots{};
    std::array<std::pair<GLuint, GLuint>, kMaxSlots> bound;
    bound.fill({dummy_primary, dummy_secondary});
    for (std::size_t k = 0; k < kMaxSlots && k < ordered.size(); ++k) {
      const ChannelTexture* record = context->channel_texture(ordered[k].channel);
      if (record == nullptr) continue;
      const auto& u = upload(ordered[k].channel, *record);
      bound[k] = {u.primary, u.secondary};
      slots[k] = {record->width, record->height, record->format == VideoSampleFormat::NV12};
    }
    // A minimised or empty area has nothing to draw into.
    if (width == 0 || height == 0) return;
    const auto frame = calculate_frame(ordered, slots, width, height, scale, dark);

    glBindBuffer(GL_ARRAY_BUFFER, vertex_buffer);
    glBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(frame.vertices.size() * sizeof(VertexInput)),
                    frame.vertices.data());
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_UNIFORM_BUFFER, metadata_buffer);
    glBufferSubData(GL_UNIFORM_BUFFER, 0, static_cast<GLsizeiptr>(frame.metadata.size() * sizeof(FrameMetadata)),
                    frame.metadata.data());
    glBindBuffer(GL_UNIFORM_BUFFER, 0);

    glViewport(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    const float clear = dark ? 10.0f / 255.0f : 1.0f;
    glClearColor(clear, clear, clear, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    if (!ordered.empty()) {
      glUseProgram(program);
      glUniform1f(height_location, static_cast<float>(height));
      glBindVertexArray(vao);
      for (std::size_t k = 0; k < kMaxSlots; ++k) {
        glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(2 * k));
        glBindTexture(GL_TEXTURE_2D, bound[k].first);
        glBindSampler(static_cast<GLuint>(2 * k), sampler);
        glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(2 * k + 1));
        glBindTexture(GL_TEXTURE_2D, bound[k].second);
        glBindSampler(static_cast<GLuint>(2 * k + 1), sampler);
      }
      glActiveTexture(GL_TEXTURE0);
      glBindBufferBase(GL_UNIFORM_BUFFER, 0, metadata_buffer);
      glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(frame.vertices.size()));
      glBindVertexArray(0);
      glUseProgram(0);
      for (GLuint unit = 0; unit < 2 * kMaxSlots; ++unit) glBindSampler(unit, 0);
    }
    ++frames;
  }
};

WindowSurface::WindowSurface(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<WindowSurface> WindowSurface::configure(std::shared_ptr<GpuContext> context, GtkOverlay* overlay) {
  auto state = std::make_unique<State>();
  state->context = std::move(context);
  state->id = state->context->take_surface_id();
  state->area = gtk_gl_area_new();
  g_object_ref_sink(state->area);
  GtkGLArea* area = GTK_GL_AREA(state->area);
  gtk_gl_area_set_required_version(area, 3, 3);
  // GTK draws an area without alpha into a renderbuffer, one with alpha into a texture.
  // Mesa's software GL keeps the storage of every renderbuffer that GTK gives back (at each
  // resize and at the close), a frame of the window's size each time; a texture is given
  // back whole. The area stays opaque all the same (make_buffer_opaque).
  gtk_gl_area_set_has_alpha(area, TRUE);
  // Frames are drawn when asked for, not at every repaint of the page above.
  gtk_gl_area_set_auto_render(area, FALSE);
  State* raw = state.get();
  g_signal_connect_after(state->area, "realize", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                           static_cast<State*>(d)->make_objects();
                         }),
                         raw);
  g_signal_connect(state->area, "unrealize", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                     static_cast<State*>(d)->free_objects();
                   }),
                   raw);
  g_signal_connect(state->area, "resize", G_CALLBACK(+[](GtkGLArea*, gint, gint, gpointer d) {
                     static_cast<State*>(d)->read_size();
                   }),
                   raw);
  // A new size reallocates the area's buffers: they need a frame drawn into them.
  g_signal_connect(state->area, "size-allocate", G_CALLBACK(+[](GtkWidget* w, GdkRectangle*, gpointer) {
                     gtk_gl_area_queue_render(GTK_GL_AREA(w));
                   }),
                   raw);
  g_signal_connect(state->area, "render", G_CALLBACK(+[](GtkGLArea*, GdkGLContext*, gpointer d) -> gboolean {
                     try {
                       static_cast<State*>(d)->render();
                     } catch (const std::exception&) {
                       tavmir_log::error("tavmir_window::manager", "Unable to redraw window: {:#}",
                                         tavmir::Error::from_current());
                     }
                     return TRUE;
                   }),
                   raw);
  gtk_container_add(GTK_CONTAINER(overlay), state->area);
  GtkWidget* toplevel = gtk_widget_get_toplevel(state->area);
  if (gtk_widget_is_toplevel(toplevel))
    g_signal_connect_after(toplevel, "draw", G_CALLBACK(flush_window_drawing), nullptr);
  std::unique_ptr<WindowSurface> surface(new WindowSurface(std::move(state)));
  realize_from_the_top(raw->area);
  if (GError* error = gtk_gl_area_get_error(area)) {
    throw tavmir::Error(std::string(error->message)).context("failed to create the window's GPU surface");
  }
  if (!raw->ready) throw tavmir::Error("failed to create the window's GPU surface");
  raw->read_size();
  raw->dark = false;
  return surface;
}

WindowSurface::~WindowSurface() {
  set_surface_channels(*state_->context, state_->id, {});
  g_signal_handlers_disconnect_by_data(state_->area, state_.get());
  state_->free_objects();
  GtkWidget* toplevel = gtk_widget_get_toplevel(state_->area);
  if (gtk_widget_is_toplevel(toplevel))
    g_signal_handlers_disconnect_by_func(toplevel, reinterpret_cast<gpointer>(&flush_window_drawing), nullptr);
  if (GtkWidget* parent = gtk_widget_get_parent(state_->area)) gtk_container_remove(GTK_CONTAINER(parent), state_->area);
  g_object_unref(state_->area);
}

std::uint64_t WindowSurface::id() const { return state_->id; }
GtkWidget* WindowSurface::widget() const { return state_->area; }
void WindowSurface::resize() { state_->read_size(); }
void WindowSurface::set_dark_mode(bool dark) { state_->dark = dark; }

void WindowSurface::set_views(std::vector<ipc::FramebufferView> views) {
  state_->views.clear();
  std::vector<std::string> names;
  names.reserve(views.size());
  for (auto& view : views) {
    names.push_back(view.channel);
    state_->views.insert_or_assign(view.channel, std::move(view));
  }
  set_surface_channels(*state_->context, state_->id, names);
}

void WindowSurface::request_redraw() { gtk_gl_area_queue_render(GTK_GL_AREA(state_->area)); }
std::uint32_t WindowSurface::width() const { return state_->width; }
std::uint32_t WindowSurface::height() const { return state_->height; }
double WindowSurface::scale_factor() const { return state_->scale; }
std::uint64_t WindowSurface::frames_drawn() const { return state_->frames; }

WindowSurface::Pixels WindowSurface::read_pixels() const {
  Pixels out;
  if (!state_->ready || state_->width == 0 || state_->height == 0) return out;
  GtkGLArea* area = GTK_GL_AREA(state_->area);
  gtk_gl_area_make_current(area);
  gtk_gl_area_attach_buffers(area);
  out.width = state_->width;
  out.height = state_->height;
  std::vector<std::uint8_t> rows(std::size_t{out.width} * out.height * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, static_cast<GLsizei>(out.width), static_cast<GLsizei>(out.height), GL_RGBA, GL_UNSIGNED_BYTE,
               rows.data());
  // GL's rows start at the bottom.
  out.rgba.resize(rows.size());
  const std::size_t stride = std::size_t{out.width} * 4;
  for (std::uint32_t y = 0; y < out.height; ++y)
    std::copy_n(rows.data() + (out.height - 1 - y) * stride, stride, out.rgba.data() + y * stride);
  return out;
}

}  // namespace tavmir_window::gpu
