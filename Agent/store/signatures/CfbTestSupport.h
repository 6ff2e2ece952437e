#pragma once
// Builds compound documents byte by byte for the reader's and the signatures' tests: regular and
// short streams, storages, the directory and the tables, laid out the plain way (512-byte
// sectors, header master entries only). Finish() lays everything out; a test may then bend any
// table entry, link or header field before Bytes() writes the file, which is how the damaged and
// hostile documents are made.
#include <cstdint>
#include <string>
#include <vector>

#include "Agent/store/signatures/CompoundDocument.h"

namespace velko::signatures::testing {

class CCfbBuilder {
public:
    struct SEntry {
        std::u16string name;
        uint8_t type = 2;  // 1 storage, 2 stream, 5 root
        uint32_t left = kSectorFree, right = kSectorFree, child = kSectorFree;
        uint32_t start = kSectorEndOfChain;
        uint32_t size = 0;
        int nameLength = -1;  // bytes as stored; -1: from the name
        std::string data;     // a stream's content, placed by Finish
        bool placed = false;  // start and size given by the test
    };

    CCfbBuilder() {
        SEntry root;
        root.name = u"Root Entry";
        root.type = 5;
        entries.push_back(root);
    }

    // A new entry; the test links it (child, left, right) by the returned index.
    uint32_t Add(const std::u16string& name, uint8_t type, const std::string& data = std::string()) {
        SEntry e;
        e.name = name;
        e.type = type;
        e.data = data;
        entries.push_back(e);
        return uint32_t(entries.size() - 1);
    }
    // Storages and streams as a flat list under one parent: the first is the parent's child, each
    // further one the right sibling of the one before.
    void Children(uint32_t parent, const std::vector<uint32_t>& ids) {
        if (ids.empty()) return;
        entries[parent].child = ids[0];
        for (size_t i = 0; i + 1 < ids.size(); ++i) entries[ids[i]].right = ids[i + 1];
    }

    // A chain of regular sectors holding data; the id of its first sector.
    uint32_t AddChain(const std::string& data) {
        if (data.empty()) return kSectorEndOfChain;
        uint32_t first = uint32_t(sectors.size());
        for (size_t off = 0; off < data.size(); off += 512) {
            std::string s = data.substr(off, 512);
            s.resize(512, '\0');
            sectors.push_back(s);
            fat.push_back(uint32_t(sectors.size()));
        }
        fat.back() = kSectorEndOfChain;
        return first;
    }

    void Finish() {
        // Short streams go to the root's stream, 64 bytes a sector.
        std::string mini;
        for (size_t i = 1; i < entries.size(); ++i) {
            SEntry& e = entries[i];
            if (e.placed || e.type != 2) continue;
            e.size = uint32_t(e.data.size());
            if (e.data.empty()) {
                e.start = kSectorEndOfChain;
            } else if (e.data.size() < minStreamSize) {
                e.start = uint32_t(mini.size() / 64);
                for (size_t off = 0; off < e.data.size(); off += 64) {
                    std::string s = e.data.substr(off, 64);
                    s.resize(64, '\0');
                    mini += s;
                    minifat.push_back(uint32_t(mini.size() / 64));
                }
                minifat.back() = kSectorEndOfChain;
            }
        }
        if (!mini.empty()) {
            entries[0].start = AddChain(mini);
            entries[0].size = uint32_t(mini.size());
        }
        for (size_t i = 1; i < entries.size(); ++i) {
            SEntry& e = entries[i];
            if (!e.placed && e.type == 2 && e.data.size() >= minStreamSize) e.start = AddChain(e.data);
        }
        if (!minifat.empty()) {
            std::string table(minifat.size() * 4, '\0');
            miniFatStart = AddChain(table);
            miniFatCount = uint32_t((table.size() + 511) / 512);
        }
        size_t dirSectors = (entries.size() * 128 + 511) / 512;
        dirStart = AddChain(std::string(dirSectors * 512, '\0'));
        // The sector table covers every sector, its own included.
        size_t fatSectors = 0;
        while (fatSectors * 128 < sectors.size() + fatSectors) ++fatSectors;
        for (size_t i = 0; i < fatSectors; ++i) {
            master.push_back(uint32_t(sectors.size()));
            sectors.push_back(std::string(512, '\0'));
            fat.push_back(kSectorTableSector);
        }
        fat.resize(fatSectors * 128, kSectorFree);
    }

    // The file. Multi-byte values after the header's own fields follow the byte order chosen.
    std::string Bytes() const {
        std::string out(512, '\0');
        auto le16 = [&](size_t at, uint16_t v) {
            out[at] = char(v & 0xFF);
            out[at + 1] = char(v >> 8);
        };
        auto le32 = [&](size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i) out[at + i] = char((v >> (8 * i)) & 0xFF);
        };
        out.replace(0, 8, magic);
        le16(24, 0x3E);
        le16(26, 3);
        out[28] = char(byteOrder[0]);
        out[29] = char(byteOrder[1]);
        le16(30, sectorShift);
        le16(32, shortShift);
        le32(44, uint32_t(master.size()));
        le32(48, dirStart);
        le32(56, minStreamSize);
        le32(60, miniFatStart);
        le32(64, miniFatCount);
        le32(68, masterStart);
        le32(72, 0);
        for (size_t i = 0; i < 109; ++i) Put32(out, 76 + i * 4, i < master.size() ? master[i] : kSectorFree);
        std::vector<std::string> body = sectors;
        for (size_t i = 0; i < master.size(); ++i) {
            for (size_t k = 0; k < 128; ++k) Put32(body[master[i]], k * 4, fat[i * 128 + k]);
        }
        if (!IsMarker(miniFatStart)) {
            std::string table;
            for (uint32_t v : minifat) {
                std::string w(4, '\0');
                Put32(w, 0, v);
                table += w;
            }
            uint32_t id = miniFatStart;
            for (size_t off = 0; off < table.size() && !IsMarker(id) && id < body.size(); off += 512) {
                body[id].replace(0, std::min<size_t>(512, table.size() - off), table.substr(off, 512));
                id = id < fat.size() ? fat[id] : kSectorEndOfChain;
            }
        }
        std::string dir;
        for (const SEntry& e : entries) dir += Entry(e);
        for (size_t off = 0, id = dirStart; off < dir.size() && id < body.size(); off += 512) {
            std::string part = dir.substr(off, 512);
            part.resize(512, '\0');
            body[id] = part;
            id = id < fat.size() && !IsMarker(fat[id]) ? fat[id] : body.size();
        }
        for (const std::string& s : body) out += s;
        return out;
    }

    void Put32(std::string& s, size_t at, uint32_t v) const {
        for (int i = 0; i < 4; ++i) s[at + i] = char(bigEndian ? (v >> (8 * (3 - i))) & 0xFF : (v >> (8 * i)) & 0xFF);
    }
    void Put16(std::string& s, size_t at, uint16_t v) const {
        s[at] = char(bigEndian ? v >> 8 : v & 0xFF);
        s[at + 1] = char(bigEndian ? v & 0xFF : v >> 8);
    }
    std::string Entry(const SEntry& e) const {
        std::string out(128, '\0');
        for (size_t i = 0; i < e.name.size() && i < 32; ++i) Put16(out, i * 2, uint16_t(e.name[i]));
        int length = e.nameLength >= 0 ? e.nameLength : int(std::min<size_t>(e.name.size(), 31) + 1) * 2;
        Put16(out, 64, uint16_t(length));
        out[66] = char(e.type);
        out[67] = 1;
        Put32(out, 68, e.left);
        Put32(out, 72, e.right);
        Put32(out, 76, e.child);
        Put32(out, 116, e.start);
        Put32(out, 120, e.size);
        return out;
    }

    std::string magic = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    uint8_t byteOrder[2] = {0xFE, 0xFF};
    bool bigEndian = false;
    uint16_t sectorShift = 9;
    uint16_t shortShift = 6;
    uint32_t minStreamSize = 4096;
    uint32_t dirStart = kSectorEndOfChain;
    uint32_t miniFatStart = kSectorEndOfChain;
    uint32_t miniFatCount = 0;
    uint32_t masterStart = kSectorEndOfChain;
    std::vector<SEntry> entries;
    std::vector<std::string> sectors;
    std::vector<uint32_t> fat;
    std::vector<uint32_t> minifat;
    std::vector<uint32_t> master;
};

}  // namespace velko::signatures::testing
