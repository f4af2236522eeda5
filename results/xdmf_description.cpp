// Writing output.xmf2, the XDMF description of the HDF5 snapshots.
#include "xdmf_description.h"
#include "report.h"

#include "file_safety.h"
#include "hdf5_snapshots.h"
#include "posix_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// A dataset of the snapshot file of step it: n values of the given type.
std::string item(int it, const char* record, const std::string& n, const char* type = "Float") {
    return "<DataItem Dimensions=\"" + n + "\" NumberType=\"" + type +
           "\" Precision=\"8\" Format=\"HDF\">" + hdf5_snapshot_name(it) + ":/data/" +
           std::to_string(it) + "/particles/beam/" + record + "</DataItem>";
}

// The two components of a record as one vector of two components.
std::string joined(int it, const char* record, const std::string& n) {
    return "<DataItem ItemType=\"Function\" Function=\"JOIN($0, $1)\" Dimensions=\"" + n + " 2\">" +
           item(it, (std::string(record) + "/x").c_str(), n) +
           item(it, (std::string(record) + "/y").c_str(), n) + "</DataItem>";
}

} // namespace

std::string xdmf_text(const run_context& ctx, const std::vector<int>& steps) {
    const std::string n = std::to_string(ctx.p.nmax > 0 ? ctx.p.nmax : 0);
    std::string s = "<?xml version=\"1.0\" ?>\n"
                    "<!-- The HDF5 snapshots of a slitbeam run as one time series: open it in\n"
                    "     ParaView (its XDMF 2 reader, which takes the extension .xmf2). -->\n"
                    "<Xdmf Version=\"2.0\">\n"
                    " <Domain>\n"
                    "  <Grid Name=\"beam\" GridType=\"Collection\" CollectionType=\"Temporal\">\n";
    for (const int it : steps) {
        s += "   <Grid Name=\"step " + std::to_string(it) + "\" GridType=\"Uniform\">\n";
        s += "    <Time Value=\"" + real_text(it * ctx.p.delta_t) + "\"/>\n";
        s += "    <Topology TopologyType=\"Polyvertex\" NumberOfElements=\"" + n +
             "\" NodesPerElement=\"1\"/>\n";
        s += "    <Geometry GeometryType=\"X_Y\">\n     " + item(it, "position/x", n) + "\n     " +
             item(it, "position/y", n) + "\n    </Geometry>\n";
        for (const char* record : {"position", "velocity"})
            s += std::string("    <Attribute Name=\"") + record +
                 "\" AttributeType=\"Vector\" Center=\"Node\">\n     " + joined(it, record, n) +
                 "\n    </Attribute>\n";
        s += "    <Attribute Name=\"id\" AttributeType=\"Scalar\" Center=\"Node\">\n     " +
             item(it, "id", n, "UInt") + "\n    </Attribute>\n";
        s += "   </Grid>\n";
    }
    s += "  </Grid>\n </Domain>\n</Xdmf>\n";
    return s;
}

int write_xdmf(const run_context& ctx, const std::vector<int>& steps,
               const std::string& temporary) {
    const std::string text = xdmf_text(ctx, steps);
    const int fd = create_exclusive(temporary.c_str());
    if (fd < 0) return errno;
    int err = par::posix::write_at(fd, 0, text.data(), text.size());
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(at_run(temporary).c_str(), at_run(xdmf_name).c_str()) != 0)
        err = errno;
    if (err != 0) ::unlink(at_run(temporary).c_str());
    return err;
}
