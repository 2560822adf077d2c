// glTF textures as shared qs::Texture objects from the cheapest source there is: a live texture in
// the registry, a cooked cache entry, pixels a prepared file decoded, or the encoded image itself.
#include <tiny_gltf.h>

#include <filesystem>

#include "app/core/Log.h"
#include "scene/GltfFiles.h"
#include "scene/GltfImporter.h"
#include "scene/GltfIndex.h"
#include "scene/PreparedGltf.h"
#include "scene/Texture.h"
#include "scene/TextureRegistry.h"

namespace qs {

namespace {

std::shared_ptr<Texture> FromCooked(const TextureCache::Entry& entry, bool srgb) {
  if (entry.blockWidth != 0) return Texture::FromAstcLevels(entry.levels, srgb, entry.blockWidth, entry.blockHeight);
  return Texture::FromBc7Levels(entry.levels, srgb);
}

// An image by its file, else by its name or number in the level.
std::string ImageOrigin(const tinygltf::Image& image, int32_t index) {
  if (!image.uri.empty() && image.uri.rfind("data:", 0) != 0) return TextureCache::PercentDecode(image.uri);
  const std::string what = image.name.empty() ? "#" + std::to_string(index) : "'" + image.name + "'";
  return "image " + what + " stored in the level";
}

}  // namespace

const PreparedImage* GltfImporter::FindPreparedImage(int32_t image) const {
  if (!m_prepared) return nullptr;
  const auto it = m_prepared->images.find(image);
  return it == m_prepared->images.end() ? nullptr : &it->second;
}

std::shared_ptr<Texture> GltfImporter::LoadTexture(int32_t textureIndex, bool srgb) {
  const tinygltf::Texture* gltfTexture = GltfAt(m_document.textures, textureIndex);
  if (!gltfTexture) return nullptr;
  const int32_t imageIndex = gltfTexture->source;
  const tinygltf::Image* found = GltfAt(m_document.images, imageIndex);
  if (!found) return nullptr;
  const auto key = std::make_pair(imageIndex, srgb);
  if (const auto known = m_textures.find(key); known != m_textures.end()) return known->second;

  const tinygltf::Image& image = *found;
  const std::string path = ImagePath(image);
  if (!path.empty()) {
    bool cooked = false;
    if (std::shared_ptr<Texture> shared = TextureRegistry::Find(path, srgb, &cooked)) {
      if (cooked) ++m_cookedTextures;
      m_textures[key] = shared;
      return shared;
    }
  }

  std::shared_ptr<Texture> texture;
  bool cooked = false;
  const TextureCache::Table& table = m_prepared ? m_prepared->textures : m_textureTable;
  const TextureCache::Entry* entry = nullptr;
  TextureCache::Entry ownCache;
  if (const auto it = table.find(TextureCache::Key{imageIndex, srgb}); it != table.end()) {
    entry = &it->second;
  } else if (!path.empty() && !FindPreparedImage(imageIndex) && TextureCache::ReadImage(path, srgb, ownCache)) {
    entry = &ownCache;
  }
  if (entry) {
    texture = FromCooked(*entry, srgb);
    if (texture) {
      ++m_cookedTextures;
      cooked = true;
    }
  }

  if (!texture) {
    if (const PreparedImage* decoded = FindPreparedImage(imageIndex)) {
      texture = Texture::FromRgba8(decoded->pixels.data(), decoded->width, decoded->height, srgb);
    } else if (image.bufferView >= 0) {
      const std::vector<uint8_t> bytes = ImageViewBytes(m_document, image.bufferView);
      if (!bytes.empty()) texture = Texture::FromEncoded(bytes.data(), bytes.size(), srgb, ImageOrigin(image, imageIndex));
    } else if (!image.image.empty()) {  // a "data:" URI or the image's file, as the parser read it
      texture = Texture::FromEncoded(image.image.data(), image.image.size(), srgb, ImageOrigin(image, imageIndex));
    } else if (!image.uri.empty()) {
      const std::string uri = TextureCache::PercentDecode(image.uri);
      std::vector<uint8_t> bytes;
      ReadFileBytes((std::filesystem::path(m_levelFolder) / uri).string(), bytes, nullptr, kImageFileLimit);
      if (bytes.empty())
        Log("warn ", "Missing texture file: %s", uri.c_str());
      else
        texture = Texture::FromEncoded(bytes.data(), bytes.size(), srgb, uri);
    }
  }

  // prepared and cooked images come here whole; the encoded ones were checked as they decoded
  if (texture && !Texture::FitsTheGpu(texture->width, texture->height, ImageOrigin(image, imageIndex))) texture = nullptr;
  if (texture && !path.empty()) TextureRegistry::Store(path, srgb, texture, cooked);
  m_textures[key] = texture;
  return texture;
}

}  // namespace qs
